/*
 * Checks a folder name as a plugin name in a fixed order: empty, invalid UTF-8, a dot, then a
 * reserved namespace. Only the first problem found is returned, as text.
 */
#include "router/plugin/name.h"

#include <algorithm>
#include <array>

#include "wamp/utf8.h"

namespace plugin {
namespace {

// The namespaces under "com.tarv." that the router's own components use.
constexpr std::array<std::string_view, 6> kReserved = {"config",  "status",      "plugin",
                                                       "logging", "diagnostics", "error"};

}  // namespace

std::optional<std::string> NameProblem(std::string_view name) {
  if (name.empty()) return "is empty";
  if (!wamp::IsValidUtf8(name)) return "is not valid UTF-8";
  if (name.find('.') != std::string_view::npos) return "may not contain a dot";
  // The comparison is exact and case-sensitive, so only these six spellings are rejected.
  if (std::find(kReserved.begin(), kReserved.end(), name) != kReserved.end())
    return "is reserved for the router";
  return std::nullopt;
}

}  // namespace plugin
