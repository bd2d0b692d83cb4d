// The dispatcher's path match.
#include "framework/web_module.h"
#include "platform/ascii.h"

namespace agn {

bool action_path_matches(std::string_view path_info, std::string_view item_path) {
  if (path_info == "/") path_info = {};
  if (item_path == "/") item_path = {};
  // Only A-Z fold: the bytes of a non-ASCII letter are compared as they are.
  return ascii_iequals(path_info, item_path);
}

}  // namespace agn
