// Where Firefox is installed on this machine.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform {

// The program folders of Firefox as Linux distributions and Mozilla's packages install it, in the
// order they are tried: "/usr/lib/firefox-esr", "/usr/lib/firefox", "/opt/firefox".
std::vector<std::string> DefaultFirefoxDirs();

// The first candidate whose status can be read (a file of that name counts too); nullopt when
// there is none. Stateless; any task may call it.
std::optional<std::string> FindFirefoxDir(const std::vector<std::string>& candidates);

}  // namespace platform
