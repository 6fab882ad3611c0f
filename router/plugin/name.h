// What makes a plugin folder's name usable as a plugin's name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace plugin {

// Why `name` can never be a plugin's name, or nothing when it can be one.
//
// A plugin's name scopes its settings ("plugins." + name + ".") and its procedures
// and topics ("com.tarv." + name + "."), so a name with a dot would reach into
// another plugin's scope ("a" would hold "a.b"'s keys), and a name of one of the
// router's own namespaces would let a plugin publish as the router ("config" on
// "com.tarv.config.modified"). A name that is not UTF-8 cannot go on the wire as it
// is, so the plugin could never be addressed by it.
std::optional<std::string> NameProblem(std::string_view name);

inline bool ValidName(std::string_view name) {
  return !NameProblem(name);
}

}  // namespace plugin
