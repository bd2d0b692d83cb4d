// The one rule for a port as a URL, a listen address or a forwarded header writes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace agn {

// One to five decimal digits, at most 65535 (0 included: each caller says whether it takes
// it). Nothing for anything else.
std::optional<std::uint16_t> port_number(std::string_view text);

}  // namespace agn
