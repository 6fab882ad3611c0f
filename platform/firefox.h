// Where Firefox is installed on this machine, where it reads its enterprise policy, and the
// PKCS#11 module through which it can trust the system's CA folder.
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

// The policy file that every Firefox build on Linux reads, whatever its program folder: one here
// hides the "distribution/policies.json" of the program folder.
inline constexpr char kFirefoxSystemPolicyFile[] = "/etc/firefox/policies/policies.json";

// p11-kit's trust module (Debian package p11-kit-modules): a PKCS#11 module that serves the
// system's trust store, the bundle that the CA folder's update command makes. Loaded into
// Firefox, it makes Firefox trust the CA folder as it is at any moment. Nullopt when it is not
// installed.
std::optional<std::string> FindTrustModule();

}  // namespace platform
