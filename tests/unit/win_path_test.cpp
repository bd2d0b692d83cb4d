#include "platform/file_system.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace agn {
namespace {

namespace fs = std::filesystem;

// A drive folder with names as copied from Windows, links, and a file just outside the
// drive that ".." must not reach.
class win_path_test : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/agn_win_path_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    top_ = tmpl;
    root_ = top_ + "/drive";
    touch(top_ + "/secret.txt");
    touch(root_ + "/Sitios/Erp/ardeno/bin/Prog.OCX");
    touch(root_ + "/Sitios/Erp/ardeno/DATA");  // a file whose name folds like the folder below
    touch(root_ + "/Sitios/Erp/ardeno/data/x.txt");
    touch(root_ +
          "/\xC3\x91"
          "and\xC3\xBA.txt");  // "Ñandú.txt"
    fs::create_symlink("Sitios/Erp/ardeno/bin/Prog.OCX", root_ + "/link_file");
    fs::create_symlink("nowhere", root_ + "/dangling");
    fs::create_symlink("Sitios/Erp", root_ + "/link_dir");
    drives_.map_drive('d', root_);
  }
  void TearDown() override { fs::remove_all(top_); }

  static void touch(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "x";
  }

  std::string top_, root_;
  file_system drives_;
};

struct lookup_case {
  const char* what;
  std::string path;                  // "@" stands for the drive folder as a POSIX path
  std::optional<std::string> posix;  // relative to the drive folder; nothing for a miss
  bool is_file;
};

TEST_F(win_path_test, resolves_as_a_windows_host_would) {
  const std::string prog = "/Sitios/Erp/ardeno/bin/Prog.OCX";
  const lookup_case cases[] = {
      {"exact name", "D:\\Sitios\\Erp\\ardeno\\bin\\Prog.OCX", prog, true},
      {"last component in another case", "D:\\Sitios\\Erp\\ardeno/bin/prog.ocx", prog, true},
      {"every component in another case", "d:\\SITIOS\\erp\\ARDENO\\BIN\\PROG.ocx", prog, true},
      {"mixed and repeated separators", "D:\\\\Sitios//Erp\\/ardeno\\bin\\\\Prog.OCX", prog, true},
      {"dot components vanish", "D:\\.\\Sitios\\.\\Erp\\ardeno\\bin\\Prog.OCX", prog, true},
      {"a folder is taken over a file of the same folded name",
       "D:\\Sitios\\Erp\\ardeno\\Data\\X.TXT", "/Sitios/Erp/ardeno/data/x.txt", true},
      {"Latin-1 letters fold",
       "D:\\\xC3\xB1"
       "AND\xC3\x9A.TXT",
       "/\xC3\x91"
       "and\xC3\xBA.txt",
       true},
      {"miss", "D:\\Sitios\\Erp\\ardeno\\bin\\Nada.ocx", std::nullopt, false},
      {"a file is no folder", "D:\\Sitios\\Erp\\ardeno\\bin\\Prog.OCX\\x", std::nullopt, false},
      {"trailing dot is not dropped", "D:\\Sitios\\Erp\\ardeno\\bin\\Prog.OCX.", std::nullopt,
       false},
      {"directory is no file", "D:\\sitios\\erp", "/Sitios/Erp", false},
      {"drive root", "D:\\", "", false},
      {"symlink to a file", "D:\\LINK_FILE", "/link_file", true},
      {"dangling symlink", "D:\\dangling", std::nullopt, false},
      {"through a symlink to a folder", "D:\\Link_Dir\\Ardeno\\Bin\\prog.ocx",
       "/link_dir/ardeno/bin/Prog.OCX", true},
      {"unmapped drive", "Q:\\Sitios\\Erp\\ardeno\\bin\\Prog.OCX", std::nullopt, false},
      {"no drive at all", "Sitios\\Erp", std::nullopt, false},
      {".. cannot leave the drive", "D:\\..\\secret.txt", std::nullopt, false},
      {".. is clamped at the drive", "D:\\Sitios\\..\\..\\..\\Sitios\\.\\Erp", "/Sitios/Erp",
       false},
      {".. inside the drive", "D:\\Sitios\\Erp\\..\\Erp\\ardeno\\bin\\Prog.OCX", prog, true},
      {"POSIX root with Windows separators", "@\\Sitios\\erp/ARDENO\\bin\\prog.ocx", prog, true},
      {"NUL inside a path", std::string("D:\\Sitios\0x", 11), std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = c.path;
    if (path.starts_with("@")) path.replace(0, 1, root_);
    const auto got = drives_.resolve(path);
    if (c.posix) {
      EXPECT_EQ(got, root_ + *c.posix);
    } else {
      EXPECT_EQ(got, std::nullopt);
    }
    EXPECT_EQ(drives_.file_exists(path), c.is_file);
    EXPECT_EQ(drives_.last_write_time(path).has_value(), c.is_file);
  }
}

TEST_F(win_path_test, last_write_time_follows_links) {
  struct stat st;
  ASSERT_EQ(stat((root_ + "/Sitios/Erp/ardeno/bin/Prog.OCX").c_str(), &st), 0);
  const timespec times[2] = {{0, UTIME_OMIT}, {1'766'135'107, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (root_ + "/Sitios/Erp/ardeno/bin/Prog.OCX").c_str(), times, 0), 0);
  EXPECT_EQ(drives_.last_write_time("D:\\link_file"), std::time_t{1'766'135'107});
  EXPECT_EQ(drives_.last_write_time("d:/sitios/erp/ardeno/bin/prog.ocx"),
            std::time_t{1'766'135'107});
}

// The walk keeps the names of the folders it has read, but a folder that changes is read
// again: a file added, removed or renamed is seen by the very next lookup, both while the
// folder is fresh and once its listing is reused.
TEST_F(win_path_test, folder_changes_show_at_the_next_lookup) {
  const std::string bin = root_ + "/Sitios/Erp/ardeno/bin";
  const auto exists = [&](std::string_view name) {
    return drives_.file_exists("D:\\Sitios\\Erp\\ardeno\\bin\\" + std::string(name));
  };
  for (const bool settled : {false, true}) {
    SCOPED_TRACE(settled ? "settled folder" : "fresh folder");
    if (settled) std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_TRUE(exists("prog.ocx"));
    EXPECT_FALSE(exists("nuevo.ocx"));
    EXPECT_TRUE(exists("prog.ocx"));  // the listing is reused when settled
    touch(bin + "/Nuevo.OCX");
    EXPECT_TRUE(exists("nuevo.ocx"));
    fs::rename(bin + "/Prog.OCX", bin + "/Renombrado.OCX");
    EXPECT_FALSE(exists("prog.ocx"));
    EXPECT_TRUE(exists("renombrado.ocx"));
    fs::rename(bin + "/Renombrado.OCX", bin + "/Prog.OCX");
    fs::remove(bin + "/Nuevo.OCX");
    EXPECT_FALSE(exists("nuevo.ocx"));

    // Folders above the file matched in another case, then replaced by others of another case.
    const std::string upper = "D:\\SITIOS\\ERP\\ardeno\\bin\\prog.ocx";
    EXPECT_EQ(drives_.resolve(upper), bin + "/Prog.OCX");
    EXPECT_EQ(drives_.resolve(upper), bin + "/Prog.OCX");  // the walk is remembered when settled
    fs::rename(root_ + "/Sitios/Erp", root_ + "/Sitios/Erp_old");
    EXPECT_EQ(drives_.resolve(upper), std::nullopt);
    touch(root_ + "/Sitios/eRP/ardeno/bin/PROG.ocx");
    EXPECT_EQ(drives_.resolve(upper), root_ + "/Sitios/eRP/ardeno/bin/PROG.ocx");
    fs::remove_all(root_ + "/Sitios/eRP");
    fs::rename(root_ + "/Sitios/Erp_old", root_ + "/Sitios/Erp");
    EXPECT_EQ(drives_.resolve(upper), bin + "/Prog.OCX");
  }
}

// An identity names the file behind the path and changes with every kind of change that can
// keep the size or the seconds of the mtime: a rewrite in the same second, a replacement by
// rename, an older mtime set back, a change of size.
TEST_F(win_path_test, identities_tell_every_change) {
  const std::string prog = root_ + "/Sitios/Erp/ardeno/bin/Prog.OCX";
  const std::string windows = "d:\\sitios\\erp\\ardeno\\bin\\prog.ocx";
  const auto before = drives_.identity(windows);
  ASSERT_TRUE(before.has_value());
  struct stat st;
  ASSERT_EQ(stat(prog.c_str(), &st), 0);
  EXPECT_EQ(before->file_id, static_cast<std::uint64_t>(st.st_ino));
  EXPECT_EQ(before->volume, static_cast<std::uint64_t>(st.st_dev));
  EXPECT_EQ(before->size, 1u);
  EXPECT_EQ(before->mtime_ns, std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec);
  EXPECT_EQ(drives_.identity(windows), before) << "unchanged file, same identity";
  EXPECT_EQ(drives_.identity("D:\\link_file"), before) << "links are followed";

  const auto set_mtime = [&](std::time_t when) {
    const timespec times[2] = {{0, UTIME_OMIT}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, prog.c_str(), times, 0), 0);
  };
  const struct {
    const char* what;
    std::function<void()> change;
  } changes[] = {
      {"same size, mtime kept",
       [&] {
         std::ofstream(prog, std::ios::binary) << "y";
         const timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
         utimensat(AT_FDCWD, prog.c_str(), times, 0);
       }},
      {"replaced by rename",
       [&] {
         touch(prog + ".new");
         fs::rename(prog + ".new", prog);
       }},
      {"older mtime set back", [&] { set_mtime(1'000'000'000); }},
      {"size changed", [&] { std::ofstream(prog, std::ios::app) << "more"; }},
  };
  auto last = before;
  for (const auto& c : changes) {
    c.change();
    const auto now = drives_.identity(windows);
    ASSERT_TRUE(now.has_value()) << c.what;
    EXPECT_NE(now, last) << c.what;
    last = now;
  }
  EXPECT_EQ(drives_.identity("D:\\Sitios\\Erp"), std::nullopt) << "a folder has no identity";
  fs::remove(prog);
  EXPECT_EQ(drives_.identity(windows), std::nullopt) << "a deleted file has none";
}

// A whole-file read stops at its bound: a file one byte over it reads as none.
TEST_F(win_path_test, whole_file_reads_are_bounded) {
  std::ofstream(root_ + "/five.ini", std::ios::binary) << "12345";
  EXPECT_EQ(drives_.read_whole("D:\\FIVE.INI", 5), "12345");
  EXPECT_EQ(drives_.read_whole("D:\\five.ini", 4), std::nullopt);
  EXPECT_EQ(drives_.read_whole("D:\\Sitios", 100), std::nullopt);
  const auto file = drives_.open("D:\\five.ini");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->size(), 5u);
  char two[2];
  EXPECT_TRUE(file->read_at(3, 2, two));
  EXPECT_EQ(std::string_view(two, 2), "45");
  EXPECT_FALSE(file->read_at(4, 2, two));
}

TEST(drive_map_test, drive_c_defaults_until_mapped) {
  file_system drives;
  EXPECT_EQ(drives.drives().at('C'), "/etc/agngener");
  drives.map_drive('c', "/srv/c");
  drives.map_drive('e', "/srv/e/");
  EXPECT_EQ(drives.drives().at('C'), "/srv/c");
  EXPECT_EQ(drives.drives().at('E'), "/srv/e/");
  EXPECT_EQ(drives.drives().count('c'), 0u);
}

}  // namespace
}  // namespace agn
