// The dispatcher's path match.
#include "platform/web_module.h"

namespace agn {

bool action_path_matches(std::string_view path_info, std::string_view item_path) {
  if (path_info == "/") path_info = {};
  if (item_path == "/") item_path = {};
  if (path_info.size() != item_path.size()) return false;
  // Only A-Z fold: the bytes of a non-ASCII letter are compared as they are.
  const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  for (std::size_t i = 0; i < path_info.size(); ++i) {
    if (fold(path_info[i]) != fold(item_path[i])) return false;
  }
  return true;
}

}  // namespace agn
