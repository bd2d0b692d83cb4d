// The viewer add-on control, which the ERP page can embed beside or in place of a program's
// control and which the HR ActiveX page always embeds.
#pragma once

#include <string_view>

namespace agn {

inline constexpr std::string_view viewer_addon_class_id = "3C8E1F07-A926-4B31-8D45-E07B9A62D1C8";

}  // namespace agn
