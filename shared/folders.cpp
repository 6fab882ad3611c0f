/*
 * Works out, from the environment of each call, the folders the programs use: the data folder, the
 * log folder, the executable's folder, and the variables a service process needs to find the same
 * ones. SlashJoin builds and cleans every path it returns, and ExpandEnv resolves "$" references
 * in "LocalAppData". FindLogFolder asks LogFolderCandidates for its list and probes each folder in
 * turn with usable. Nothing is cached, so a change to a variable takes effect on the next call.
 */
#include "shared/folders.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "platform/fd.h"
#include "platform/files.h"

namespace shared {

namespace {

// An unset variable and an empty one both give "", so every caller treats an empty variable as
// unset.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

constexpr std::string_view kSubFolder = "Tarv/Brevane";

// The folder below which the data folder lies, as the environment names it; empty when it
// names none.
std::string dataBaseFromEnvironment() {
  // An empty PROGRAMDATA falls through to ALLUSERSPROFILE, just as an unset one does.
  std::string base = env("PROGRAMDATA");
  return base.empty() ? env("ALLUSERSPROFILE") : base;
}

// The account's folder for state such as logs: $XDG_STATE_HOME when it is absolute, else
// $HOME/.local/state; empty when neither names one.
std::string userStateBase() {
  const std::string state = env("XDG_STATE_HOME");
  // A relative or empty XDG_STATE_HOME (for example "rel") fails this test and is ignored, as the
  // XDG rules require.
  if (state.starts_with('/')) return state;
  const std::string home = env("HOME");
  return home.empty() ? "" : SlashJoin({home, ".local/state"});
}

bool isNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Proves `dir` usable for log files: created, and a file can be written in it.
kit::Status usable(const std::string& dir) {
  if (auto made = platform::MakeDirs(dir); !made) return made;
  const std::string probe = dir + "/temp";
  // O_TRUNC empties a leftover probe file. O_NOFOLLOW makes open fail when "temp" is a symbolic
  // link, so a link's target is never written. A folder named "temp" also makes open fail.
  platform::Fd fd(
      ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd.valid()) return kit::ErrnoError("write " + probe, errno);
  // The descriptor is released before the probe file is removed.
  fd.Reset();
  ::unlink(probe.c_str());
  return kit::Ok();
}

}  // namespace

// Example: {"a//b/", "./c"} first joins to "a//b//./c". The loop below then keeps the elements a,
// b and c, which gives "a/b/c".
std::string SlashJoin(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  if (joined.empty()) return "";

  // Whether the path is rooted is read from the joined text before it is split, because the
  // element list loses the leading slash.
  const bool rooted = joined[0] == '/';
  std::vector<std::string_view> elements;
  std::string_view rest = joined;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view element = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (element.empty() || element == ".") continue;
    // Example: "a/b/../../../c" gives a and b, the first two ".." pop b and then a, and the third
    // finds nothing to pop and stays, which gives "../c". Under a root, as in "/..", the ".." is
    // dropped instead.
    if (element == "..") {
      if (!elements.empty() && elements.back() != "..") {
        elements.pop_back();
      } else if (!rooted) {
        elements.push_back(element);  // a relative path may climb above its start
      }
      continue;
    }
    elements.push_back(element);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out += '/';
    out += elements[i];
  }
  // "a/.." empties the list and gives ".". A rooted path never reaches "." here, because out
  // already holds "/".
  return out.empty() ? "." : out;
}

std::string PlatformDataDir() {
  const std::string base = dataBaseFromEnvironment();
  // Example: with both variables unset, this is "/var/lib" joined with the subfolder, which gives
  // "/var/lib/Tarv/Brevane".
  return SlashJoin({base.empty() ? kMachineDataBase : base, kSubFolder});
}

kit::Result<std::string> FindLogFolder(bool preferUser) {
  std::string tried;
  // The first folder that passes the probe wins, and later candidates are not tried. Each
  // failure's text is added to the message, separated by "; ".
  for (const std::string& dir : detail::LogFolderCandidates(preferUser)) {
    auto st = usable(dir);
    if (st) return dir;
    tried += (tried.empty() ? "" : "; ") + st.error().text;
  }
  // This note is added only when "LocalAppData" is also unset, because that variable alone decides
  // the list when it is set.
  if (env("LocalAppData").empty() && userStateBase().empty()) {
    tried += "; no folder of the account: neither XDG_STATE_HOME nor HOME is set";
  }
  return kit::Error("No logging path available: " + tried);
}

kit::Result<std::string> PlatformResourceDir() {
  std::error_code ec;
  // Any error from reading the link is returned with the system's message.
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return kit::Error("executable path: " + ec.message());
  return exe.parent_path().string();
}

std::vector<std::pair<std::string, std::string>> FolderEnvironment() {
  std::vector<std::pair<std::string, std::string>> environment;
  if (const std::string base = dataBaseFromEnvironment(); !base.empty()) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(base, ec);
    // The path is made absolute against the current working folder, or kept as given when that
    // fails, and is then cleaned. Example: "data" gives the working folder followed by "/data",
    // and "/srv/" gives "/srv".
    environment.emplace_back("PROGRAMDATA", SlashJoin({ec ? base : absolute.string()}));
  }
  if (const std::string appData = env("LocalAppData"); !appData.empty()) {
    // The value is passed on unexpanded, so the service resolves any "$" references in its own
    // environment.
    environment.emplace_back("LocalAppData", appData);
  }
  return environment;
}

namespace detail {

std::vector<std::string> LogFolderCandidates(bool preferUser) {
  if (const std::string appData = env("LocalAppData"); !appData.empty()) {
    return {SlashJoin({ExpandEnv(appData), kSubFolder})};
  }
  std::vector<std::string> candidates{SlashJoin({kMachineLogBase, kSubFolder})};
  if (const std::string user = userStateBase(); !user.empty()) {
    const std::string dir = SlashJoin({user, kSubFolder});
    // The account's folder goes in front when preferUser is true and after the machine's folder
    // otherwise.
    candidates.insert(preferUser ? candidates.begin() : candidates.end(), dir);
  }
  return candidates;
}

std::string ExpandEnv(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A "$" that is the last character is copied as it is.
    if (text[i] != '$' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    if (text[i + 1] == '{') {
      const std::size_t close = text.find('}', i + 2);
      // For "${" with no closing brace, or "${}", only the "$" is copied. The following characters
      // are then copied one by one on later turns.
      if (close == std::string_view::npos || close == i + 2) {
        out += text[i];  // "${" without a name and "}": not a reference
        continue;
      }
      // Inside braces, every character up to "}" is taken as the name. An unset name expands to
      // nothing.
      out += env(std::string(text.substr(i + 2, close - i - 2)).c_str());
      i = close;
      continue;
    }
    std::size_t end = i + 1;
    while (end < text.size() && isNameChar(text[end])) ++end;
    if (end == i + 1) {
      out += text[i];
      continue;
    }
    out += env(std::string(text.substr(i + 1, end - i - 1)).c_str());
    // Setting i to end - 1 makes the loop's increment land on the first character after the name.
    i = end - 1;
  }
  return out;
}

}  // namespace detail

}  // namespace shared
