// Writes minimal PE files with a version resource, for tests and the demo site (not part of
// the product).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_version.h"

namespace agn::testing {

// One language of the version resource, each with a version of its own so that a test sees
// which one was read.
struct pe_language {
  std::uint16_t id = 0x0409;
  file_version file{1, 0, 0, 0};
  file_version product{2, 0, 0, 0};
};

// Ways in which a written file is broken on purpose.
enum class pe_fault {
  none,
  type_is_data_entry,      // the RT_VERSION entry lacks the subdirectory bit
  name_is_data_entry,      // the name entry lacks the subdirectory bit
  language_is_directory,   // the language entry points at its data entry with the directory bit
  loop_to_root,            // the name entry points back to the root directory
  loop_to_self,            // the type directory's entry points back at the type directory
  huge_entry_count,        // the root directory claims 0xffff ID entries
  directory_past_end,      // the RT_VERSION entry points past the resource section
  huge_data_size,          // the data entry's size is 0xfffffff0
  data_size_past_section,  // the data entry's size runs 1 byte past its section
  data_rva_past_end,       // the data entry's RVA lies beyond every section
  resource_rva_unmapped,   // the data directory's RVA lies beyond every section
  lfanew_past_end,         // e_lfanew points beyond the file
  bad_pe_signature,        // "PX\0\0" in place of "PE\0\0"
  bad_optional_magic,      // optional header magic 0x0107
  zero_value_length,       // the root block's wValueLength is 0
  short_block,             // the root block's wLength ends inside VS_FIXEDFILEINFO
  short_data_size,         // the data entry's size ends inside VS_FIXEDFILEINFO
  unterminated_key,        // the root block ends inside its key
  huge_section_count,      // NumberOfSections 0xffff (the table runs past the file)
};

struct pe_layout {
  bool pe32_plus = false;
  std::uint16_t machine = 0;  // 0: 0x014c for PE32, 0x8664 for PE32+
  std::uint16_t resource_type = 16;
  std::uint16_t resource_id = 1;
  std::u16string resource_name;  // not empty: the resource is named by this string, not an ID
  std::vector<pe_language> languages{pe_language{}};
  std::string section_name = ".rsrc";
  bool data_in_other_section = false;  // the version blocks live in a section of their own
  bool resource_section = true;        // false: no resource section, empty data directory
  pe_fault fault = pe_fault::none;
};

// The image that layout describes.
std::string make_pe(const pe_layout& layout);

// A valid PE32 (or PE32+) image whose version resource carries the given file version and a
// different product version.
std::string make_versioned_pe(const file_version& file, const file_version& product,
                              bool pe32_plus = false);

// Writes bytes to a POSIX path, creating the parent folders.
void write_file(const std::string& path, std::string_view bytes);

}  // namespace agn::testing
