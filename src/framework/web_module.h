// The dispatcher of a web module: action items tried in order by path.
#pragma once

#include <span>
#include <string_view>

#include "framework/web_request.h"
#include "framework/web_response.h"
#include "platform/ascii.h"

namespace agn {

template <class Module>
struct action_item {
  std::string_view name;
  std::string_view path;  // empty for none
  bool is_default;
  void (Module::*handler)(web_request& request, web_response& response, bool& handled);
};

// True when a path information matches an item's path: equality ignoring the case of A-Z,
// "/" alone counting as empty. Only A-Z fold: the bytes of a non-ASCII letter are compared as
// they are.
inline bool action_path_matches(std::string_view path_info, std::string_view item_path) {
  if (path_info == "/") path_info = {};
  if (item_path == "/") item_path = {};
  if (path_info.size() != item_path.size()) return false;
  // From the end: the routes share their beginnings ("/Opcion1" to "/Opcion6").
  for (std::size_t i = path_info.size(); i-- > 0;) {
    if (ascii_lower(path_info[i]) != ascii_lower(item_path[i])) return false;
  }
  return true;
}

// Runs the first item whose path matches, or the default item. Returns false when no item
// ran (no match and no default).
template <class Module>
bool dispatch_actions(Module& module, std::span<const action_item<Module>> items,
                      web_request& request, web_response& response) {
  std::string widened;
  const std::string_view path = request.path_info_view(widened);
  const action_item<Module>* chosen = nullptr;
  for (const auto& item : items) {
    if (action_path_matches(path, item.path)) {
      chosen = &item;
      break;
    }
  }
  if (chosen == nullptr) {
    for (const auto& item : items) {
      if (item.is_default) {
        chosen = &item;
        break;
      }
    }
  }
  if (chosen == nullptr) return false;
  response.set_action(chosen->name);
  bool handled = true;
  (module.*(chosen->handler))(request, response, handled);
  return true;
}

}  // namespace agn
