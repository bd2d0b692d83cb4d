// How the version reader reads a file on disk: a few bounded reads, however large the file and
// wherever its resources lie, with the same answer as reading the whole file in memory.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "pe_writer.h"
#include "platform/file_version.h"

namespace agn {
namespace {

using namespace testing;

// A file in memory that counts the reads made of it and the bytes they asked for.
class counting_file final : public readable_file {
 public:
  explicit counting_file(std::string bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t size() const override { return bytes_.size(); }
  bool read_at(std::uint64_t offset, std::size_t n, char* dst) const override {
    ++reads;
    bytes_read += n;
    if (offset > bytes_.size() || n > bytes_.size() - offset) return false;
    if (n != 0) std::memcpy(dst, bytes_.data() + offset, n);
    return true;
  }
  mutable int reads = 0;
  mutable std::uint64_t bytes_read = 0;

 private:
  std::string bytes_;
};

std::uint32_t get32(const std::string& b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
void put32(std::string& b, std::size_t at, std::uint32_t v) {
  std::memcpy(b.data() + at, &v, 4);
}

// The image with every section's raw data moved behind `padding` bytes at the end of the
// file, as a large program keeps its resources after megabytes of code.
std::string with_sections_at_the_end(std::string pe, std::size_t padding) {
  const std::size_t coff = get32(pe, 0x3C) + 4;
  const std::size_t sections =
      static_cast<unsigned char>(pe[coff + 2]) | static_cast<unsigned char>(pe[coff + 3]) << 8;
  const std::size_t optional_size =
      static_cast<unsigned char>(pe[coff + 16]) | static_cast<unsigned char>(pe[coff + 17]) << 8;
  const std::size_t table = coff + 20 + optional_size;
  std::string out = pe + std::string(padding, '\xCC');
  for (std::size_t i = 0; i < sections; ++i) {
    const std::size_t header = table + 40 * i;
    const std::uint32_t raw_size = get32(pe, header + 16), raw_pointer = get32(pe, header + 20);
    if (raw_size == 0) continue;
    put32(out, header + 20, static_cast<std::uint32_t>(out.size()));
    out += pe.substr(raw_pointer, raw_size);
  }
  return out;
}

struct size_case {
  const char* what;
  std::size_t padding;
};

TEST(PeReads, AFewBoundedReadsWhateverTheSizeAndWhereverTheResourcesLie) {
  const file_version version = {18, 2, 0, 3};
  const std::string small = make_versioned_pe(version, {1, 0, 0, 0});
  const size_case cases[] = {
      {"small file", 0},
      {"resources past the first window", 200 * 1024},
      {"50 MB file, resources at its end", 50u << 20},
  };
  for (const auto& c : cases) {
    const std::string bytes = c.padding == 0 ? small : with_sections_at_the_end(small, c.padding);
    ASSERT_EQ(read_file_version(bytes), version) << c.what;  // the image is well formed
    const counting_file file(bytes);
    EXPECT_EQ(read_file_version(file), version) << c.what;
    EXPECT_LE(file.reads, 2) << c.what;
    EXPECT_LE(file.bytes_read, 2u * 64 * 1024) << c.what;
  }
}

TEST(PeReads, AFileThatShrankUnderTheReaderGivesNoVersion) {
  const std::string bytes =
      with_sections_at_the_end(make_versioned_pe({1, 2, 3, 4}, {1, 0, 0, 0}), 100 * 1024);
  // The size seen at opening is the whole image; the bytes are now only its first half.
  class shrunk_file final : public readable_file {
   public:
    shrunk_file(const std::string& b) : bytes_(b), now_(b.substr(0, b.size() / 2)) {}
    std::uint64_t size() const override { return bytes_.size(); }
    bool read_at(std::uint64_t offset, std::size_t n, char* dst) const override {
      if (offset > now_.size() || n > now_.size() - offset) return false;
      std::memcpy(dst, now_.data() + offset, n);
      return true;
    }

   private:
    const std::string& bytes_;
    std::string now_;
  };
  EXPECT_EQ(read_file_version(shrunk_file(bytes)), std::nullopt);
}

}  // namespace
}  // namespace agn
