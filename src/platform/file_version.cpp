// Reads the fixed file version of a PE file's version resource the way the Windows loader
// and VerQueryValue find it, on any host: the file is never trusted, every offset and size
// is checked against the bytes that are there.
//
// Decisions where the format leaves room:
// - Resource type 16 (RT_VERSION), numeric name 1, language 0, then 0x409, then the lowest
//   language ID; only ID entries take part (named entries are skipped, as the loader's ID
//   search does). An entry of the wrong kind (data where a subdirectory belongs, or the
//   reverse) gives none, with no fall-back to another entry.
// - Every range read (directory, data entry, resource data) must lie inside one section's raw
//   data, as a data-file mapping of the image holds it.
// - The version block spans min(wLength, data entry size). Its fixed info follows the
//   NUL-terminated UTF-16 key, aligned to 4 bytes from the block's start; the whole
//   VS_FIXEDFILEINFO (52 bytes) must lie inside the block, and a wValueLength of 0 gives none
//   (VerQueryValue of "\" fails then). A smaller non-zero wValueLength is accepted: the
//   query succeeds and the caller reads the structure anyway. The signature is not checked.
#include "platform/file_version.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <vector>

namespace agn {

namespace {

constexpr std::uint32_t subdirectory_bit = 0x80000000u;
constexpr std::uint16_t rt_version = 16;
constexpr std::uint16_t vs_version_info_id = 1;
constexpr std::uint16_t lang_neutral = 0;
constexpr std::uint16_t lang_en_us = 0x0409;
constexpr std::uint64_t fixed_file_info_size = 52;
constexpr std::uint64_t section_header_size = 40;

// A file already in memory, read like one on disk.
class memory_file final : public readable_file {
 public:
  explicit memory_file(std::string_view bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  bool read_at(std::uint64_t offset, std::size_t n, char* dst) const override {
    if (offset > bytes_.size() || n > bytes_.size() - offset) return false;
    if (n != 0) std::memcpy(dst, bytes_.data() + offset, n);
    return true;
  }

 private:
  std::string_view bytes_;
};

// A file on disk read through two windows of at most 64 KiB: one at its start, which holds the
// headers and, in most component files, the resources too, and one moved to wherever a read
// falls outside it (the resource section of a large file). The reader's dozen small reads
// become one or two system calls, whatever the file's size. A read larger than a window goes
// to the file itself.
class windowed_file final : public readable_file {
 public:
  static constexpr std::size_t window_bytes = 64 * 1024;

  explicit windowed_file(const readable_file& file) : file_(file) {}
  std::uint64_t size() const override { return file_.size(); }

  bool read_at(std::uint64_t offset, std::size_t n, char* dst) const override {
    if (offset > size() || n > size() - offset) return false;
    if (n > window_bytes) return file_.read_at(offset, n, dst);
    if (!head_.filled) fill(head_, 0);
    if (copy(head_, offset, n, dst)) return true;
    if (!moving_.filled || !copy(moving_, offset, n, dst)) {
      fill(moving_, offset);
      return copy(moving_, offset, n, dst);
    }
    return true;
  }

 private:
  struct window {
    bool filled = false;
    bool ok = false;
    std::uint64_t offset = 0;
    std::string bytes;
  };

  void fill(window& w, std::uint64_t offset) const {
    w.filled = true;
    w.offset = offset;
    w.bytes.resize(
        static_cast<std::size_t>(std::min<std::uint64_t>(window_bytes, size() - offset)));
    w.ok = file_.read_at(offset, w.bytes.size(), w.bytes.data());
  }

  static bool copy(const window& w, std::uint64_t offset, std::size_t n, char* dst) {
    if (!w.ok || offset < w.offset || offset - w.offset > w.bytes.size() ||
        n > w.bytes.size() - (offset - w.offset))
      return false;
    if (n != 0) std::memcpy(dst, w.bytes.data() + (offset - w.offset), n);
    return true;
  }

  const readable_file& file_;
  mutable window head_, moving_;
};

std::uint16_t le16(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    static_cast<unsigned char>(b[at + 1]) << 8);
}

std::uint32_t le32(const std::string& b, std::size_t at) {
  return static_cast<std::uint32_t>(le16(b, at)) | static_cast<std::uint32_t>(le16(b, at + 2))
                                                       << 16;
}

// n bytes at offset, or nothing. Callers bound n (at most a few MiB for a section table).
std::optional<std::string> read_bytes(const readable_file& src, std::uint64_t offset,
                                      std::uint64_t n) {
  if (offset > src.size() || n > src.size() - offset) return std::nullopt;
  std::string out(static_cast<std::size_t>(n), '\0');
  if (!src.read_at(offset, out.size(), out.data())) return std::nullopt;
  return out;
}

struct section {
  std::uint64_t virtual_address;
  std::uint64_t raw_pointer;
  std::uint64_t raw_size;  // clipped to the file's end
};

struct directory_entry {
  std::uint16_t id;
  std::uint32_t offset_to_data;
  bool is_directory() const { return (offset_to_data & subdirectory_bit) != 0; }
  std::uint64_t offset() const { return offset_to_data & ~subdirectory_bit; }
};

class pe_reader {
 public:
  explicit pe_reader(const readable_file& src) : src_(src) {}

  std::optional<file_version> read() {
    const auto resource_rva = read_headers();
    if (!resource_rva) return std::nullopt;

    const auto root = read_directory(*resource_rva);
    const auto type = root ? find_id(*root, rt_version) : std::nullopt;
    if (!type || !type->is_directory()) return std::nullopt;

    const auto names = read_directory(*resource_rva + type->offset());
    const auto name = names ? find_id(*names, vs_version_info_id) : std::nullopt;
    if (!name || !name->is_directory()) return std::nullopt;

    const auto languages = read_directory(*resource_rva + name->offset());
    const auto language = languages ? pick_language(*languages) : std::nullopt;
    if (!language || language->is_directory()) return std::nullopt;

    return read_data_entry(*resource_rva + language->offset());
  }

 private:
  // The resource directory's RVA from the data directory; fills the section table.
  std::optional<std::uint64_t> read_headers() {
    const auto dos = read_bytes(src_, 0, 64);
    if (!dos || dos->compare(0, 2, "MZ") != 0) return std::nullopt;
    const std::uint64_t nt = le32(*dos, 0x3c);

    const auto file_header = read_bytes(src_, nt, 24);
    if (!file_header || file_header->compare(0, 4, std::string_view("PE\0\0", 4)) != 0) {
      return std::nullopt;
    }
    const std::uint16_t section_count = le16(*file_header, 6);
    const std::uint16_t optional_size = le16(*file_header, 20);

    const std::uint64_t optional_at = nt + 24;
    const auto magic = read_bytes(src_, optional_at, 2);
    if (!magic) return std::nullopt;
    std::uint64_t count_at = 0;  // NumberOfRvaAndSizes, followed by the data directories
    switch (le16(*magic, 0)) {
      case 0x10b:
        count_at = 92;
        break;
      case 0x20b:
        count_at = 108;
        break;
      default:
        return std::nullopt;
    }
    const std::uint64_t resource_entry_at = count_at + 4 + 2 * 8;  // IMAGE_DIRECTORY_ENTRY_RESOURCE
    if (optional_size < resource_entry_at + 8) return std::nullopt;
    const auto optional = read_bytes(src_, optional_at, resource_entry_at + 8);
    if (!optional || le32(*optional, count_at) <= 2) return std::nullopt;
    const std::uint32_t resource_rva = le32(*optional, resource_entry_at);
    if (resource_rva == 0) return std::nullopt;

    const auto table =
        read_bytes(src_, optional_at + optional_size, section_count * section_header_size);
    if (!table) return std::nullopt;
    sections_.reserve(section_count);
    for (std::size_t i = 0; i < section_count; ++i) {
      const std::size_t at = i * section_header_size;
      const std::uint64_t raw_pointer = le32(*table, at + 20);
      std::uint64_t raw_size = le32(*table, at + 16);
      if (raw_pointer >= src_.size()) continue;
      raw_size = std::min(raw_size, src_.size() - raw_pointer);
      sections_.push_back({le32(*table, at + 12), raw_pointer, raw_size});
    }
    return resource_rva;
  }

  // The file offset of n bytes at an RVA, when they lie inside one section's raw data.
  std::optional<std::uint64_t> map(std::uint64_t rva, std::uint64_t n) const {
    for (const section& s : sections_) {
      if (rva < s.virtual_address || rva - s.virtual_address >= s.raw_size) continue;
      const std::uint64_t within = rva - s.virtual_address;
      if (n > s.raw_size - within) return std::nullopt;
      return s.raw_pointer + within;
    }
    return std::nullopt;
  }

  std::optional<std::string> read_rva(std::uint64_t rva, std::uint64_t n) const {
    const auto offset = map(rva, n);
    if (!offset) return std::nullopt;
    return read_bytes(src_, *offset, n);
  }

  // The ID entries of the directory at an RVA (named entries come first and are skipped).
  std::optional<std::vector<directory_entry>> read_directory(std::uint64_t rva) const {
    const auto header = read_rva(rva, 16);
    if (!header) return std::nullopt;
    const std::uint64_t named = le16(*header, 12);
    const std::uint64_t ids = le16(*header, 14);
    const auto raw = read_rva(rva + 16 + named * 8, ids * 8);
    if (!raw) return std::nullopt;
    std::vector<directory_entry> entries;
    entries.reserve(ids);
    for (std::size_t i = 0; i < ids; ++i) {
      const std::uint32_t name = le32(*raw, i * 8);
      if ((name & subdirectory_bit) != 0) continue;  // a string name among the IDs
      entries.push_back({static_cast<std::uint16_t>(name), le32(*raw, i * 8 + 4)});
    }
    return entries;
  }

  static std::optional<directory_entry> find_id(const std::vector<directory_entry>& entries,
                                                std::uint16_t id) {
    for (const directory_entry& e : entries) {
      if (e.id == id) return e;
    }
    return std::nullopt;
  }

  static std::optional<directory_entry> pick_language(const std::vector<directory_entry>& entries) {
    if (auto e = find_id(entries, lang_neutral)) return e;
    if (auto e = find_id(entries, lang_en_us)) return e;
    std::optional<directory_entry> lowest;
    for (const directory_entry& e : entries) {
      if (!lowest || e.id < lowest->id) lowest = e;
    }
    return lowest;
  }

  std::optional<file_version> read_data_entry(std::uint64_t rva) const {
    const auto entry = read_rva(rva, 16);
    if (!entry) return std::nullopt;
    const std::uint64_t data_rva = le32(*entry, 0);
    const std::uint64_t data_size = le32(*entry, 4);
    // The whole resource must be there, although only its first block is read.
    if (data_size < 6 || !map(data_rva, data_size)) return std::nullopt;

    const auto header = read_rva(data_rva, 6);
    if (!header) return std::nullopt;
    const std::uint16_t length = le16(*header, 0);
    const std::uint16_t value_length = le16(*header, 2);
    if (value_length == 0) return std::nullopt;

    const auto block = read_rva(data_rva, std::min<std::uint64_t>(length, data_size));
    if (!block) return std::nullopt;
    std::size_t at = 6;  // szKey
    while (true) {
      if (at + 2 > block->size()) return std::nullopt;
      const bool end = le16(*block, at) == 0;
      at += 2;
      if (end) break;
    }
    at = (at + 3) & ~std::size_t{3};
    if (at + fixed_file_info_size > block->size()) return std::nullopt;

    const std::uint32_t ms = le32(*block, at + 8);
    const std::uint32_t ls = le32(*block, at + 12);
    return file_version{static_cast<std::uint16_t>(ms >> 16), static_cast<std::uint16_t>(ms),
                        static_cast<std::uint16_t>(ls >> 16), static_cast<std::uint16_t>(ls)};
  }

  const readable_file& src_;
  std::vector<section> sections_;
};

}  // namespace

std::optional<file_version> read_file_version(const readable_file& file) {
  const windowed_file windowed(file);
  return pe_reader(windowed).read();
}

std::optional<file_version> read_file_version(std::string_view file_bytes) {
  return pe_reader(memory_file(file_bytes)).read();
}

std::optional<file_version> read_file_version_at(const file_system& files, std::string_view path) {
  const auto file = files.open(path);
  if (!file) return std::nullopt;
  return read_file_version(*file);
}

// At most 23 characters ("65535.65535.65535.65535"): written in place, with no temporary
// per part.
std::string version_text(const file_version& v) {
  char text[24];
  char* p = text;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) *p++ = '.';
    p = std::to_chars(p, text + sizeof text, v[i]).ptr;
  }
  return std::string(text, p);
}

}  // namespace agn
