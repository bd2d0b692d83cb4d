#include "platform/file_version.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pe_writer.h"

namespace agn {
namespace {

using testing::make_pe;
using testing::make_versioned_pe;
using testing::pe_fault;
using testing::pe_language;
using testing::pe_layout;

// A fresh folder per test, removed afterwards.
class temp_dir {
 public:
  temp_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "agn_fv_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~temp_dir() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

std::string text_of(const std::optional<file_version>& v) {
  return v ? version_text(*v) : std::string("none");
}

TEST(FileVersionText, JoinsFourNumbersInDecimal) {
  const struct {
    file_version v;
    const char* text;
  } cases[] = {
      {{1, 2, 300, 4000}, "1.2.300.4000"},
      {{14, 0, 0, 5}, "14.0.0.5"},
      {{65535, 65535, 65535, 65535}, "65535.65535.65535.65535"},
      {{0, 0, 0, 0}, "0.0.0.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(version_text(c.v), c.text);
}

// Well-formed images of both kinds and several machines give the file version, never the
// product version or the FileVersion string (which the writer makes differ from both).
TEST(FileVersionReader, ReadsTheFixedFileVersion) {
  const struct {
    bool pe32_plus;
    std::uint16_t machine;
    file_version file;
    file_version product;
  } cases[] = {
      {false, 0x014c, {1, 2, 300, 4000}, {5, 6, 7, 8}},
      {true, 0x8664, {1, 2, 300, 4000}, {5, 6, 7, 8}},
      {false, 0x01c4, {14, 0, 0, 5}, {15, 1, 1, 6}},               // ARM Thumb-2
      {true, 0xaa64, {14, 0, 0, 5}, {0, 0, 0, 0}},                 // ARM64
      {true, 0x0200, {65535, 65535, 65535, 65535}, {1, 1, 1, 1}},  // Itanium
      {false, 0x0000, {0, 0, 0, 0}, {9, 9, 9, 9}},                 // unknown machine
      {true, 0x5064, {3, 65535, 0, 1}, {3, 0, 0, 1}},              // RISC-V 64
  };
  for (const auto& c : cases) {
    pe_layout layout;
    layout.pe32_plus = c.pe32_plus;
    layout.machine = c.machine;
    layout.languages = {pe_language{0x0409, c.file, c.product}};
    EXPECT_EQ(text_of(read_file_version(make_pe(layout))), version_text(c.file))
        << "machine " << c.machine << (c.pe32_plus ? " PE32+" : " PE32");
  }
  EXPECT_EQ(text_of(read_file_version(make_versioned_pe({1, 2, 300, 4000}, {4, 3, 2, 1}))),
            "1.2.300.4000");
}

// Only RT_VERSION (16) with the numeric name 1 counts.
TEST(FileVersionReader, OnlyTypeSixteenNameOneCounts) {
  const struct {
    std::uint16_t type;
    std::uint16_t id;
    std::u16string name;
    bool found;
  } cases[] = {
      {16, 1, u"", true},
      {16, 2, u"", false},
      {16, 0, u"", false},
      {16, 1, u"VS_VERSION_INFO", false},
      {16, 1, u"1", false},
      {24, 1, u"", false},  // a manifest: a resource section without a version
      {6, 1, u"", false},   // a string table
  };
  for (const auto& c : cases) {
    pe_layout layout;
    layout.resource_type = c.type;
    layout.resource_id = c.id;
    layout.resource_name = c.name;
    layout.languages = {pe_language{0x0409, {1, 2, 3, 4}, {5, 6, 7, 8}}};
    for (bool plus : {false, true}) {
      layout.pe32_plus = plus;
      EXPECT_EQ(read_file_version(make_pe(layout)).has_value(), c.found)
          << "type " << c.type << " id " << c.id << " named " << !c.name.empty();
    }
  }
}

// Language 0 first, then 0x409, then the lowest language ID, whatever the order on disk.
TEST(FileVersionReader, PrefersNeutralThenEnglishThenLowestId) {
  const struct {
    std::vector<std::uint16_t> ids;  // each language i carries the version i.i.i.i
    std::optional<std::uint16_t> chosen;
  } cases[] = {
      {{0x0409}, 0},
      {{0x0407}, 0},
      {{0x0409, 0x0000}, 1},
      {{0x0000, 0x0409}, 0},
      {{0x0407, 0x0409}, 1},
      {{0x0409, 0x0407}, 0},
      {{0x040c, 0x0407, 0x0410}, 1},
      {{0x0c0a, 0x0410, 0x0407, 0x0809}, 2},
      {{0x0809, 0x0409, 0x0000, 0x0407}, 2},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    pe_layout layout;
    layout.languages.clear();
    for (std::size_t i = 0; i < c.ids.size(); ++i) {
      const auto n = static_cast<std::uint16_t>(i + 1);
      layout.languages.push_back({c.ids[i], {n, n, n, n}, {9, 9, 9, 9}});
    }
    std::string expected = "none";
    if (c.chosen) {
      const auto n = static_cast<std::uint16_t>(*c.chosen + 1);
      expected = version_text({n, n, n, n});
    }
    EXPECT_EQ(text_of(read_file_version(make_pe(layout))), expected)
        << "languages " << ::testing::PrintToString(c.ids);
  }
}

// The resource tree is found through the data directory and RVAs map through the section
// table, whatever the sections are called and wherever the data lies.
TEST(FileVersionReader, FollowsTheDataDirectoryAndSectionTable) {
  const struct {
    const char* what;
    std::string section_name;
    bool data_in_other_section;
    bool resource_section;
    bool found;
  } cases[] = {
      {"usual", ".rsrc", false, true, true},
      {"odd section name", "BLOB", false, true, true},
      {"empty section name", "", false, true, true},
      {"8-char name", "LONGNAME", false, true, true},
      {"data in another section", ".rsrc", true, true, true},
      {"odd name, data elsewhere", "zz", true, true, true},
      {"no resource section", ".rsrc", false, false, false},
  };
  for (const auto& c : cases) {
    for (bool plus : {false, true}) {
      pe_layout layout;
      layout.pe32_plus = plus;
      layout.section_name = c.section_name;
      layout.data_in_other_section = c.data_in_other_section;
      layout.resource_section = c.resource_section;
      layout.languages = {pe_language{0x0409, {7, 0, 1, 2}, {7, 7, 7, 7}}};
      EXPECT_EQ(text_of(read_file_version(make_pe(layout))), c.found ? "7.0.1.2" : "none")
          << c.what << (plus ? " PE32+" : " PE32");
    }
  }
}

// Each kind of broken file reads as "no version", for both image kinds and wherever the data
// lies. The first row is the control: the same file without the fault.
TEST(FileVersionReader, BrokenFilesGiveNoVersion) {
  const struct {
    pe_fault fault;
    const char* what;
  } cases[] = {
      {pe_fault::none, "control"},
      {pe_fault::type_is_data_entry, "type entry is a data entry"},
      {pe_fault::name_is_data_entry, "name entry is a data entry"},
      {pe_fault::language_is_directory, "language entry is a directory"},
      {pe_fault::loop_to_root, "name entry loops to the root"},
      {pe_fault::loop_to_self, "type directory loops to itself"},
      {pe_fault::huge_entry_count, "0xffff entries"},
      {pe_fault::directory_past_end, "subdirectory past the end"},
      {pe_fault::huge_data_size, "huge data size"},
      {pe_fault::data_size_past_section, "data size one past its section"},
      {pe_fault::data_rva_past_end, "data RVA unmapped"},
      {pe_fault::resource_rva_unmapped, "resource directory RVA unmapped"},
      {pe_fault::lfanew_past_end, "e_lfanew past the end"},
      {pe_fault::bad_pe_signature, "bad PE signature"},
      {pe_fault::bad_optional_magic, "bad optional header magic"},
      {pe_fault::zero_value_length, "wValueLength 0"},
      {pe_fault::short_block, "block ends inside the fixed info"},
      {pe_fault::short_data_size, "data entry ends inside the fixed info"},
      {pe_fault::unterminated_key, "block ends inside its key"},
      {pe_fault::huge_section_count, "0xffff sections"},
  };
  for (const auto& c : cases) {
    for (bool plus : {false, true}) {
      for (bool elsewhere : {false, true}) {
        pe_layout layout;
        layout.pe32_plus = plus;
        layout.data_in_other_section = elsewhere;
        layout.fault = c.fault;
        layout.languages = {pe_language{0x0409, {1, 2, 300, 4000}, {5, 6, 7, 8}}};
        EXPECT_EQ(text_of(read_file_version(make_pe(layout))),
                  c.fault == pe_fault::none ? "1.2.300.4000" : "none")
            << c.what << (plus ? " PE32+" : " PE32") << (elsewhere ? ", data elsewhere" : "");
      }
    }
  }
}

// Garbage and near-PE headers.
TEST(FileVersionReader, NonPeBytesGiveNoVersion) {
  const std::string pe = make_versioned_pe({1, 2, 3, 4}, {5, 6, 7, 8});
  std::string no_mz = pe;
  no_mz[0] = 'Z';
  std::string lfanew_huge = pe;
  lfanew_huge.replace(0x3c, 4, std::string("\xff\xff\xff\xff", 4));
  const std::string cases[] = {
      "", "MZ", std::string(64, '\0'), "hello, world\n", std::string(4096, 'M'), no_mz, lfanew_huge,
  };
  for (const auto& bytes : cases) EXPECT_FALSE(read_file_version(bytes).has_value());
}

// Every prefix of a real file reads as nothing or as the right version, never anything else,
// and the readable prefixes are exactly those that keep the whole version resource.
TEST(FileVersionReader, EveryTruncationReadsAsNoneOrTheVersion) {
  for (bool plus : {false, true}) {
    for (bool elsewhere : {false, true}) {
      pe_layout layout;
      layout.pe32_plus = plus;
      layout.data_in_other_section = elsewhere;
      layout.languages = {pe_language{0x0409, {1, 2, 300, 4000}, {5, 6, 7, 8}}};
      const std::string pe = make_pe(layout);
      std::size_t first_readable = pe.size() + 1;
      for (std::size_t n = 0; n <= pe.size(); ++n) {
        const auto v = read_file_version(std::string_view(pe).substr(0, n));
        if (v) {
          ASSERT_EQ(version_text(*v), "1.2.300.4000") << "prefix " << n;
          first_readable = std::min(first_readable, n);
        } else {
          ASSERT_GT(first_readable, n) << "readable at " << first_readable << ", not at " << n;
        }
      }
      EXPECT_EQ(text_of(read_file_version(pe)), "1.2.300.4000");
      // The header and directories alone do not make a version.
      EXPECT_GT(first_readable, 0x400u);
    }
  }
}

// The file reader and the memory reader agree, whether the file is intact or broken.
TEST(FileVersionReaderAt, AgreesWithTheMemoryReader) {
  temp_dir dir;
  const std::string path = dir.file("component.ocx");
  for (pe_fault fault : {pe_fault::none, pe_fault::huge_data_size, pe_fault::short_block,
                         pe_fault::loop_to_root, pe_fault::lfanew_past_end}) {
    for (bool plus : {false, true}) {
      pe_layout layout;
      layout.pe32_plus = plus;
      layout.fault = fault;
      layout.languages = {pe_language{0x0409, {14, 0, 0, 5}, {15, 0, 0, 0}}};
      const std::string pe = make_pe(layout);
      for (std::size_t n : {pe.size(), pe.size() - 1, std::size_t{0x400}, std::size_t{2}}) {
        testing::write_file(path, std::string_view(pe).substr(0, n));
        EXPECT_EQ(text_of(read_file_version_at(file_system{}, path)),
                  text_of(read_file_version(std::string_view(pe).substr(0, n))))
            << "fault " << static_cast<int>(fault) << ", prefix " << n;
      }
    }
  }
}

TEST(FileVersionReaderAt, NonFilesGiveNothing) {
  temp_dir dir;
  const std::string fifo = dir.file("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // opening it must not wait for a writer
  testing::write_file(dir.file("sub/inner.ocx"), make_versioned_pe({1, 2, 3, 4}, {5, 6, 7, 8}));
  testing::write_file(dir.file("locked.ocx"), make_versioned_pe({1, 2, 3, 4}, {5, 6, 7, 8}));
  ::chmod(dir.file("locked.ocx").c_str(), 0);
  const bool root = ::geteuid() == 0;  // root reads a file whatever its mode
  const struct {
    std::string path;
    bool found;
  } cases[] = {
      {dir.file("missing.ocx"), false},  {dir.file("sub"), false},       {fifo, false},
      {dir.file("sub/inner.ocx"), true}, {dir.file("locked.ocx"), root},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_file_version_at(file_system{}, c.path).has_value(), c.found) << c.path;
  }
}

// A file far larger than memory allows is read by pieces: only the headers and the version
// resource are touched.
TEST(FileVersionReaderAt, ReadsAHugeSparseFileByPieces) {
  temp_dir dir;
  const std::string path = dir.file("huge.dll");
  testing::write_file(path, make_versioned_pe({1, 2, 300, 4000}, {5, 6, 7, 8}, true));
  ASSERT_EQ(::truncate(path.c_str(), off_t{1} << 40), 0) << "sparse files unsupported here";
  EXPECT_EQ(text_of(read_file_version_at(file_system{}, path)), "1.2.300.4000");
}

// A DLL built by the real mingw-w64 toolchain (FILEVERSION 1,2,300,4000; another product
// version and FileVersion string), and every prefix of it.
TEST(FileVersionReaderAt, ReadsADllBuiltByMingw) {
  if (std::system("command -v x86_64-w64-mingw32-gcc >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "x86_64-w64-mingw32-gcc not on PATH";
  }
  temp_dir dir;
  const std::string script = std::string(AGN_SOURCE_DIR) + "/tests/fixtures/mingw/build_dll.sh";
  const std::string command = "sh '" + script + "' '" + dir.file("out") + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const std::string dll = dir.file("out/versioned.dll");
  EXPECT_EQ(text_of(read_file_version_at(file_system{}, dll)), "1.2.300.4000");

  std::ifstream in(dll, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_FALSE(bytes.empty());
  for (std::size_t n = 0; n < bytes.size(); n += 7) {
    const auto v = read_file_version(std::string_view(bytes).substr(0, n));
    if (v) {
      ASSERT_EQ(version_text(*v), "1.2.300.4000") << "prefix " << n;
    }
  }
}

}  // namespace
}  // namespace agn
