/*
 * Builds a PE image in memory, byte by byte, with a three-level resource tree that leads to
 * version blocks. The work runs from the inside out: version_node encodes the blocks,
 * make_resources places them and patches their addresses into the data entries, and make_pe
 * assigns section addresses before it writes headers, section table and section data. Offsets are
 * computed ahead of the bytes they point at, so the order and size of the writes must match that
 * arithmetic. Each fault changes a few fields and leaves the rest as it would otherwise be.
 */
#include "pe_writer.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace agn::testing {

namespace {

constexpr std::uint32_t file_alignment = 0x200;
constexpr std::uint32_t section_alignment = 0x1000;
// File offset of the first section's data. Headers and section table must fit below it, which
// make_pe checks.
constexpr std::uint32_t headers_size = 0x400;
constexpr std::uint32_t lfanew = 0x80;
// The high bit has two uses in a directory entry: on the offset it marks a subdirectory rather
// than a data entry, and on the name field it marks a string offset rather than an ID.
constexpr std::uint32_t subdirectory_bit = 0x80000000u;
// Lies above every section as long as the image stays smaller than 15 MiB.
constexpr std::uint32_t unmapped_rva = 0x00f00000;

// Rounds up to a multiple of a, which must not be zero: with a = 0x200, 0x201 becomes 0x400 while
// 0x200 stays as it is.
std::uint32_t align_up(std::uint32_t n, std::uint32_t a) {
  return (n + a - 1) / a * a;
}

// Little-endian byte buffer with patching at fixed offsets.
class bytes {
 public:
  std::size_t size() const { return data_.size(); }
  std::string& str() { return data_; }
  void u8(std::uint8_t v) { data_.push_back(static_cast<char>(v)); }
  void u16(std::uint16_t v) {
    u8(static_cast<std::uint8_t>(v));
    u8(static_cast<std::uint8_t>(v >> 8));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v));
    u16(static_cast<std::uint16_t>(v >> 16));
  }
  void u64(std::uint64_t v) {
    u32(static_cast<std::uint32_t>(v));
    u32(static_cast<std::uint32_t>(v >> 32));
  }
  void raw(std::string_view s) { data_.append(s); }
  void utf16z(std::u16string_view s) {
    for (char16_t c : s) u16(c);
    u16(0);
  }
  // Only ever grows the buffer; the max keeps a target below the current size from cutting off
  // bytes already written.
  void pad_to(std::size_t n) { data_.resize(std::max(data_.size(), n), '\0'); }
  void align(std::size_t a) { pad_to((data_.size() + a - 1) / a * a); }
  // Overwrites bytes in place, so both must have been written before; nothing is appended and the
  // range is not checked.
  void put16(std::size_t at, std::uint16_t v) {
    data_[at] = static_cast<char>(v);
    data_[at + 1] = static_cast<char>(v >> 8);
  }
  void put32(std::size_t at, std::uint32_t v) {
    put16(at, static_cast<std::uint16_t>(v));
    put16(at + 2, static_cast<std::uint16_t>(v >> 16));
  }

 private:
  std::string data_;
};

// Widens each char to one UTF-16 unit without decoding, so the text must be plain ASCII.
std::u16string ascii16(std::string_view s) {
  return std::u16string(s.begin(), s.end());
}

// One node of a version block tree: header, key, value, children, each aligned to 4.
struct version_node {
  std::u16string key;
  std::string value;
  std::uint16_t value_length = 0;  // bytes for binary values, characters for text
  std::uint16_t type = 0;          // 1: text value
  std::vector<version_node> children;

  // Encodes the children recursively. Each child is aligned inside its parent before it is
  // appended, so the 4-byte alignment it worked out from its own start still holds in the whole
  // block. The padding between siblings belongs to the parent's length, not to the child's. The
  // length field has 16 bits, so a block must stay below 64 KiB.
  std::string encode() const {
    bytes b;
    b.u16(0);  // wLength, patched below
    b.u16(value_length);
    b.u16(type);
    b.utf16z(key);
    b.align(4);
    b.raw(value);
    for (const version_node& child : children) {
      b.align(4);
      b.raw(child.encode());
    }
    b.put16(0, static_cast<std::uint16_t>(b.size()));
    return b.str();
  }
};

// The length counts characters with the closing NUL: "AGn test" gives 9, though its value takes 18
// bytes.
version_node text_node(std::string_view key, std::string_view value) {
  bytes v;
  v.utf16z(ascii16(value));
  return {ascii16(key), v.str(), static_cast<std::uint16_t>(value.size() + 1), 1, {}};
}

std::string fixed_file_info(const file_version& file, const file_version& product) {
  bytes b;
  b.u32(0xfeef04bd);  // dwSignature
  b.u32(0x00010000);  // dwStrucVersion
  b.u32(static_cast<std::uint32_t>(file[0]) << 16 | file[1]);
  b.u32(static_cast<std::uint32_t>(file[2]) << 16 | file[3]);
  b.u32(static_cast<std::uint32_t>(product[0]) << 16 | product[1]);
  b.u32(static_cast<std::uint32_t>(product[2]) << 16 | product[3]);
  b.u32(0x3f);     // dwFileFlagsMask
  b.u32(0);        // dwFileFlags
  b.u32(0x40004);  // dwFileOS: VOS_NT_WINDOWS32
  b.u32(2);        // dwFileType: VFT_DLL
  b.u32(0);        // dwFileSubtype
  b.u32(0);        // dwFileDateMS
  b.u32(0);        // dwFileDateLS
  return b.str();
}

// The FileVersion string deliberately differs from the fixed version (each number's lowest
// bit flipped), so that a reader that took the string would be caught.
file_version decoy(const file_version& v) {
  return {static_cast<std::uint16_t>(v[0] ^ 1), static_cast<std::uint16_t>(v[1] ^ 1),
          static_cast<std::uint16_t>(v[2] ^ 1), static_cast<std::uint16_t>(v[3] ^ 1)};
}

// Encodes the whole block first and then applies a fault by overwriting a header field. The bytes
// themselves stay in place, so only the claimed lengths are wrong.
std::string version_block(const pe_language& lang, pe_fault fault) {
  version_node strings{u"StringFileInfo", {}, 0, 1, {}};
  strings.children.push_back({u"040904B0",
                              {},
                              0,
                              1,
                              {text_node("CompanyName", "AGn test"),
                               text_node("FileVersion", version_text(decoy(lang.file))),
                               text_node("ProductVersion", version_text(lang.product))}});
  // A language ID followed by code page 1200, UTF-16. The ID follows the language asked for, while
  // the string table's key above is the same for every language.
  bytes translation;
  translation.u16(lang.id);
  translation.u16(1200);
  version_node vars{u"VarFileInfo", {}, 0, 1, {{u"Translation", translation.str(), 4, 0, {}}}};

  version_node root{
      u"VS_VERSION_INFO", fixed_file_info(lang.file, lang.product), 52, 0, {strings, vars}};
  bytes block;
  block.raw(root.encode());
  // The key "VS_VERSION_INFO" and its NUL end at 38; the fixed info starts at 40.
  switch (fault) {
    case pe_fault::zero_value_length:
      block.put16(2, 0);
      break;
    case pe_fault::short_block:
      // The fixed info fills offsets 40 to 91, so a length of 91 cuts off just its last byte.
      block.put16(0, 40 + 51);
      break;
    case pe_fault::unterminated_key:
      // 20 bytes hold the 6-byte header and seven characters of the key, with no NUL.
      block.put16(0, 20);
      break;
    default:
      break;
  }
  return block.str();
}

struct section_image {
  std::string name;
  std::string data;
  std::uint32_t characteristics;
  std::uint32_t rva = 0;
  std::uint32_t raw_pointer = 0;
};

// The resource section (directories, data entries, name) and the version blocks, which go
// either at its end or into a section of their own at data_rva.
struct resource_image {
  std::string section;
  std::string data_section;
};

// Lays out root, type and name directories, then data entries, the name string and the blocks. A
// directory takes 16 bytes plus 8 per entry, hence the offsets 24, 48 and 64 + 8n; with one
// language the data entry is at 72 and the name string at 88. Directory offsets count from the
// section's start, but data entries hold RVAs, which is why the section addresses are passed in.
resource_image make_resources(const pe_layout& layout, std::uint32_t rsrc_rva,
                              std::uint32_t data_section_rva) {
  const std::size_t n = layout.languages.size();
  const std::uint32_t type_dir = 24;
  const std::uint32_t name_dir = 48;
  const std::uint32_t data_entries = static_cast<std::uint32_t>(64 + 8 * n);
  const std::uint32_t name_string = static_cast<std::uint32_t>(data_entries + 16 * n);
  const bool named = !layout.resource_name.empty();

  bytes r;
  auto directory = [&](std::uint16_t named_count, std::uint16_t id_count) {
    r.u32(0);  // Characteristics
    r.u32(0);  // TimeDateStamp
    r.u16(0);  // MajorVersion
    r.u16(0);  // MinorVersion
    r.u16(named_count);
    r.u16(id_count);
  };

  // Level 1: types.
  directory(0, layout.fault == pe_fault::huge_entry_count ? 0xffff : 1);
  // Exactly one entry is written here, even when the header above claims 0xffff.
  r.u32(layout.resource_type);
  switch (layout.fault) {
    case pe_fault::type_is_data_entry:
      r.u32(type_dir);
      break;
    case pe_fault::directory_past_end:
      r.u32(subdirectory_bit | 0x7ffffff0);
      break;
    default:
      r.u32(subdirectory_bit | type_dir);
      break;
  }
  // Level 2: names.
  directory(named ? 1 : 0, named ? 0 : 1);
  r.u32(named ? subdirectory_bit | name_string : layout.resource_id);
  switch (layout.fault) {
    case pe_fault::name_is_data_entry:
      r.u32(name_dir);
      break;
    case pe_fault::loop_to_root:
      // Offset 0 with the subdirectory bit is the root directory, so a reader that follows it
      // without a depth limit never ends.
      r.u32(subdirectory_bit);
      break;
    case pe_fault::loop_to_self:
      r.u32(subdirectory_bit | type_dir);
      break;
    default:
      r.u32(subdirectory_bit | name_dir);
      break;
  }
  // Level 3: languages, in the order given.
  directory(0, static_cast<std::uint16_t>(n));
  for (std::size_t i = 0; i < n; ++i) {
    r.u32(layout.languages[i].id);
    const auto entry = static_cast<std::uint32_t>(data_entries + 16 * i);
    r.u32(layout.fault == pe_fault::language_is_directory ? subdirectory_bit | entry : entry);
  }
  // Data entries, patched once the blocks are placed.
  for (std::size_t i = 0; i < n; ++i) {
    // Placeholders for RVA and size; the loop over the blocks fills them in.
    r.u32(0);
    r.u32(0);
    r.u32(0);  // CodePage
    r.u32(0);  // Reserved
  }
  // The string is preceded by its character count and has no NUL. Without a name only a zero count
  // is written, and no entry refers to it.
  r.u16(static_cast<std::uint16_t>(layout.resource_name.size()));
  for (char16_t c : layout.resource_name) r.u16(c);
  r.align(8);

  bytes d;
  // Refers to whichever buffer takes the blocks, so offsets and base RVA below belong to the same
  // section.
  bytes& blocks = layout.data_in_other_section ? d : r;
  const std::uint32_t blocks_rva = layout.data_in_other_section ? data_section_rva : rsrc_rva;
  for (std::size_t i = 0; i < n; ++i) {
    blocks.align(8);
    // Taken after the alignment and before the append, so that it is the block's own start.
    const std::uint32_t at = static_cast<std::uint32_t>(blocks.size());
    const std::string block = version_block(layout.languages[i], layout.fault);
    blocks.raw(block);
    std::uint32_t rva = blocks_rva + at;
    std::uint32_t size = static_cast<std::uint32_t>(block.size());
    switch (layout.fault) {
      case pe_fault::huge_data_size:
        size = 0xfffffff0;
        break;
      case pe_fault::short_data_size:
        size = 40 + 51;
        break;
      case pe_fault::data_rva_past_end:
        rva = unmapped_rva;
        break;
      // The section's raw data ends at the file alignment after the last block.
      case pe_fault::data_size_past_section:
        // A block at 0x60 with 0x174 bytes ends at 0x1d4, and the raw data at 0x200; the size
        // becomes 0x1a1, which reaches one byte too far.
        size = align_up(at + size, file_alignment) - at + 1;
        break;
      default:
        break;
    }
    // The data entries are always in the resource section, even when the blocks are not, so the
    // patch goes to r.
    r.put32(data_entries + 16 * i, rva);
    r.put32(data_entries + 16 * i + 4, size);
  }
  return {r.str(), d.str()};
}

}  // namespace

std::string make_pe(const pe_layout& layout) {
  std::vector<section_image> sections;
  sections.push_back({".text", std::string("\xc3", 1), 0x60000020});  // code: "ret"
  // The one-byte .text section takes the page at 0x1000, so the resource section starts at 0x2000.
  // The address loop below must arrive at the same value, since the RVAs are already written into
  // the data by then.
  const std::uint32_t rsrc_rva = 2 * section_alignment;
  if (layout.resource_section) {
    // The version blocks' section follows the resource section; its RVA depends only on the
    // resource section's size, which does not depend on that RVA.
    const std::uint32_t rsrc_size =
        static_cast<std::uint32_t>(make_resources(layout, rsrc_rva, 0).section.size());
    const std::uint32_t data_rva = rsrc_rva + align_up(rsrc_size, section_alignment);
    resource_image res = make_resources(layout, rsrc_rva, data_rva);
    sections.push_back({layout.section_name, std::move(res.section), 0x40000040});
    if (layout.data_in_other_section) {
      sections.push_back({".rdata", std::move(res.data_section), 0x40000040});
    }
  }

  std::uint32_t rva = section_alignment;
  std::uint32_t raw = headers_size;
  // Memory and file positions advance by different alignments: after .text, the next section is at
  // RVA 0x2000 but at file offset 0x600.
  for (section_image& s : sections) {
    s.rva = rva;
    s.raw_pointer = raw;
    rva += align_up(static_cast<std::uint32_t>(s.data.size()), section_alignment);
    raw += align_up(static_cast<std::uint32_t>(s.data.size()), file_alignment);
  }
  const std::uint32_t image_size = rva;

  bytes b;
  // DOS header: "MZ", e_lfanew; the stub between it and the PE header is left zero.
  b.raw("MZ");
  b.pad_to(0x3c);
  b.u32(layout.fault == pe_fault::lfanew_past_end ? 0x7fffff00 : lfanew);
  b.pad_to(lfanew);

  b.raw(layout.fault == pe_fault::bad_pe_signature ? std::string_view("PX\0\0", 4)
                                                   : std::string_view("PE\0\0", 4));
  // File header.
  const std::uint16_t machine = layout.machine != 0 ? layout.machine
                                : layout.pe32_plus  ? 0x8664
                                                    : 0x014c;
  // Covers the 16 data directories of 8 bytes each: 96 + 128 for PE32, 112 + 128 for PE32+.
  const std::uint16_t optional_size = layout.pe32_plus ? 240 : 224;
  b.u16(machine);
  b.u16(layout.fault == pe_fault::huge_section_count ? 0xffff
                                                     : static_cast<std::uint16_t>(sections.size()));
  b.u32(0);  // TimeDateStamp
  b.u32(0);  // PointerToSymbolTable
  b.u32(0);  // NumberOfSymbols
  b.u16(optional_size);
  b.u16(layout.pe32_plus ? 0x2022 : 0x2102);  // DLL, executable, large-address aware / 32-bit

  // Optional header.
  const std::size_t optional_at = b.size();
  std::uint16_t magic = layout.pe32_plus ? 0x20b : 0x10b;
  if (layout.fault == pe_fault::bad_optional_magic) magic = 0x107;
  b.u16(magic);
  b.u8(14);  // linker version
  b.u8(0);
  b.u32(file_alignment);     // SizeOfCode
  b.u32(0);                  // SizeOfInitializedData
  b.u32(0);                  // SizeOfUninitializedData
  b.u32(0);                  // AddressOfEntryPoint: none, a resource-only DLL
  b.u32(section_alignment);  // BaseOfCode
  // Both branches write 8 bytes, as PE32+ has no BaseOfData but a wider ImageBase, so the fields
  // after them line up.
  if (layout.pe32_plus) {
    b.u64(0x180000000);  // ImageBase
  } else {
    b.u32(0);           // BaseOfData
    b.u32(0x10000000);  // ImageBase
  }
  b.u32(section_alignment);
  b.u32(file_alignment);
  b.u16(6);  // OS version
  b.u16(0);
  b.u16(0);  // image version
  b.u16(0);
  b.u16(6);  // subsystem version
  b.u16(0);
  b.u32(0);  // Win32VersionValue
  b.u32(image_size);
  b.u32(headers_size);
  b.u32(0);                      // CheckSum
  b.u16(2);                      // Subsystem: Windows GUI
  b.u16(0x0140);                 // DllCharacteristics: dynamic base, NX compatible
  for (int i = 0; i < 4; ++i) {  // stack and heap reserve and commit
    // Four fields of 8 bytes in place of 4 make up the whole 16-byte difference between the two
    // header sizes.
    if (layout.pe32_plus) {
      b.u64(0x100000);
    } else {
      b.u32(0x100000);
    }
  }
  b.u32(0);   // LoaderFlags
  b.u32(16);  // NumberOfRvaAndSizes
  for (int i = 0; i < 16; ++i) {
    // Index 2 is the resource directory. Its section is sections[1], because .text is always
    // pushed first.
    const bool resource = i == 2 && layout.resource_section;
    const std::uint32_t res_rva =
        layout.fault == pe_fault::resource_rva_unmapped ? unmapped_rva : rsrc_rva;
    b.u32(resource ? res_rva : 0);
    b.u32(resource ? static_cast<std::uint32_t>(sections[1].data.size()) : 0);
  }
  // The section table is looked for at this distance from the optional header's start, so a field
  // added or dropped above would shift it.
  if (b.size() != optional_at + optional_size) throw std::logic_error("optional header size");

  // Section table.
  for (const section_image& s : sections) {
    // The name field is exactly 8 bytes: longer names are cut, shorter ones filled with NULs.
    std::string name = s.name.substr(0, 8);
    name.resize(8, '\0');
    b.raw(name);
    // The virtual size is the unpadded length, while the raw size below is rounded up to the file
    // alignment.
    b.u32(static_cast<std::uint32_t>(s.data.size()));  // VirtualSize
    b.u32(s.rva);
    b.u32(align_up(static_cast<std::uint32_t>(s.data.size()), file_alignment));
    b.u32(s.raw_pointer);
    b.u32(0);  // PointerToRelocations
    b.u32(0);  // PointerToLinenumbers
    b.u16(0);
    b.u16(0);
    b.u32(s.characteristics);
  }
  if (b.size() > headers_size) throw std::logic_error("too many sections for the headers");

  for (const section_image& s : sections) {
    // Moves to the recorded file offset; the alignment after the data also pads the last section,
    // so its raw size is fully present in the file.
    b.pad_to(s.raw_pointer);
    b.raw(s.data);
    b.align(file_alignment);
  }
  return b.str();
}

std::string make_versioned_pe(const file_version& file, const file_version& product,
                              bool pe32_plus) {
  pe_layout layout;
  layout.pe32_plus = pe32_plus;
  layout.languages = {pe_language{0x0409, file, product}};
  return make_pe(layout);
}

void write_file(const std::string& path, std::string_view bytes) {
  const std::filesystem::path p(path);
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Flushing here makes a failed open or write show up as an exception; the stream's destructor
  // would drop the error silently.
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

}  // namespace agn::testing
