// What makes a plugin folder's name usable as a plugin's name.
#pragma once

#include <string_view>

namespace plugin {

// A plugin's name scopes its settings ("plugins." + name + ".") and its procedures
// ("com.tarv." + name + "."), so a name with a dot would reach into another plugin's
// scope: "a" would hold "a.b"'s keys. Such a name, and the empty one, is never used.
inline bool ValidName(std::string_view name) {
  return !name.empty() && name.find('.') == std::string_view::npos;
}

}  // namespace plugin
