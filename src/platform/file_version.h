// The fixed file version of a PE file's version resource, as the Windows version functions
// read it (GetFileVersionInfo / VerQueryValue of the root block "\").
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_system.h"

namespace agn {

// Most significant word high, low; least significant word high, low.
using file_version = std::array<std::uint16_t, 4>;

// The file version out of a whole file's bytes; nothing when it has no readable version
// resource. Every offset and size is checked: no input crashes, hangs or allocates without
// bound.
std::optional<file_version> read_file_version(std::string_view file_bytes);

// The same for an open file, read in bounded pieces.
std::optional<file_version> read_file_version(const readable_file& file);

// The same for the regular file at a path; nothing when there is none or it cannot be read.
std::optional<file_version> read_file_version_at(const file_system& files, std::string_view path);

// "14.0.0.5"
std::string version_text(const file_version& v);

}  // namespace agn
