// Settings of the installation: the values that one installation chooses and that every program
// of it (router, plugins, notifier) must agree on, read from one JSON file.
//
// The file's place is SettingsFile(). A missing file, or a key missing from it, gives the default
// of that value; a file that cannot be read or parsed, an unknown key, or a value of the wrong
// type or form is an error (the programs stop rather than run with a value nobody chose). Keys:
//
//   "pluginHost"        host name the plugins and the notifier dial; the endpoint certificate is
//                       issued for it                                      default "localhost"
//   "webDomain"         domain of the web application whose pages may connect (origin check)
//                                                                          default "tarv.example"
//   "statusWrappingKey" 16-byte key that seals the status key file, in unpadded standard Base64
//                       (22 characters); no default: "install" writes a fresh random one
//   "certificate"       {"organisation", "locality", "province", "country"} of the local root
//                                                   default "Tarv", "Oslo", "Oslo", "NO"
//   "rootStore"         {"folder", "updateCommand": [program, args...]} of the CA folder
//   "firefoxDirs"       [folders where Firefox may be installed, tried in order]
//   "firefoxPolicyFile" the enterprise policy file that install merges its Firefox policy into
//                       (an absolute path)
//   "service"           {"unitFolder", "systemctl"} of the systemd service manager
//
// The last four default to platform/ca_folder.h, platform/firefox.h and platform/systemd.h.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ca_folder.h"
#include "platform/firefox.h"
#include "platform/systemd.h"
#include "sync/error.h"

namespace shared {

using WrappingKey = std::array<std::uint8_t, 16>;

struct CertificateSubject {
  std::string organisation = "Tarv";
  std::string locality = "Oslo";
  std::string province = "Oslo";
  std::string country = "NO";  // two capital letters
};

struct Settings {
  std::string pluginHost = "localhost";
  // A reserved name: an installation that has not chosen its domain trusts no real web site.
  std::string webDomain = "tarv.example";
  // Empty when the file has none, or one that is not 22 characters of unpadded standard Base64
  // for 16 bytes (such a text is ignored here; EnsureStatusWrappingKey refuses to replace it).
  std::optional<WrappingKey> statusWrappingKey;
  CertificateSubject certificate;
  platform::CaFolderOptions rootStore;
  std::vector<std::string> firefoxDirs;
  std::string firefoxPolicyFile = platform::kFirefoxSystemPolicyFile;
  platform::SystemdOptions service;
};

// The environment variable "BREVANE_SETTINGS" when it is set and not empty (tests, unusual
// installations), else "/etc/brevane/settings.json".
std::string SettingsFile();

// Reads and checks the file (at most 64 KiB). Stateless: each call reads the file again.
kit::Result<Settings> LoadSettings(const std::string& path = SettingsFile());
kit::Result<Settings> ParseSettings(std::string_view json);

// Makes sure the file holds a wrapping key: when it has none (no file, no key, or an empty text)
// writes a fresh random one into it, keeping every other key and the order of keys; creates the
// file and its folder when missing (file mode 0644: the notifier, which runs as the user, reads
// it). A file with errors, or with a key text that is not valid, is left as it is and reported.
// Not safe against a concurrent writer of the same file (the router's "install" is the only one).
kit::Status EnsureStatusWrappingKey(const std::string& path = SettingsFile());

}  // namespace shared
