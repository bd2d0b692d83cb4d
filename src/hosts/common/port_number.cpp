/*
 * Reads a port strictly: the whole text must be one number in range.
 */
#include "hosts/common/port_number.h"

#include <charconv>

namespace agn {

std::optional<std::uint16_t> port_number(std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The length limit refuses zero-padded text such as "000080", which would otherwise parse as 80.
  if (text.empty() || text.size() > 5 || ec != std::errc() || end != text.data() + text.size() ||
      value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace agn
