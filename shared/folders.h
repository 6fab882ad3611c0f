// Where the programs keep their files: the machine-wide data folder, the per-account log folder
// and the folder of the running executable. No state: every call works the answer out again,
// from the environment of the moment; any task may call these at any time.
//
// The environment variables "PROGRAMDATA" (else "ALLUSERSPROFILE") and "LocalAppData" name the
// bases when they are set (tests, scripts/run.sh, unusual installations). A Linux session sets
// neither: then the data base is the machine's "/var/lib", and the log base the account's XDG
// state folder ($XDG_STATE_HOME, else ~/.local/state) or the machine's "/var/log", whichever the
// caller prefers and can write.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sync/error.h"

namespace shared {

inline constexpr std::string_view kMachineDataBase = "/var/lib";
inline constexpr std::string_view kMachineLogBase = "/var/log";

// The value of "PROGRAMDATA", else of "ALLUSERSPROFILE", else kMachineDataBase, joined with
// "Tarv/Brevane" by SlashJoin (an empty variable counts as unset). The folder is not created.
std::string PlatformDataDir();

// Finds, creates and proves writable the log folder, trying the candidates of
// detail::LogFolderCandidates in order. Proof: the folder and its parents are created (0777 less
// the umask), a file "temp" is written empty in it (0644; a symbolic link of that name is not
// followed) and removed again. The router passes `preferUser` false (as the service it runs as
// root and logs below /var/log), the notifier true. Error: "No logging path available: " and each
// folder tried with the reason it failed.
kit::Result<std::string> FindLogFolder(bool preferUser);

// The folder that holds the running executable; an error when the system cannot tell.
kit::Result<std::string> PlatformResourceDir();

// Joins the non-empty parts with "/" and cleans the result by forward-slash rules: repeated
// slashes collapse, "." elements go, ".." removes the element before it (and goes at the root);
// a backslash is an ordinary character. "" when every part is empty, "." when the cleaned path
// is empty otherwise.
std::string SlashJoin(std::initializer_list<std::string_view> parts);

// The environment with which a service process finds the same data and log folders as this
// process: "PROGRAMDATA" set to the absolute form of this process's "PROGRAMDATA" (else
// "ALLUSERSPROFILE") and "LocalAppData" with this process's value, each only when it is set
// here. Without them the service takes the machine's folders.
std::vector<std::pair<std::string, std::string>> FolderEnvironment();

namespace detail {
// The log folders that FindLogFolder tries, in order, each ending in "Tarv/Brevane". When
// "LocalAppData" is set, the one folder below its value with $NAME and ${NAME} references
// expanded (unset names expand to nothing). Otherwise the account's folder below
// $XDG_STATE_HOME (when it is an absolute path, as the XDG base directories require), else
// below $HOME/.local/state (none when HOME is not set either), and the machine's folder below
// kMachineLogBase: the account's first when `preferUser`, else the machine's.
std::vector<std::string> LogFolderCandidates(bool preferUser);

// $NAME and ${NAME} expanded from the environment; a "$" that starts neither stays as it is.
std::string ExpandEnv(std::string_view text);
}  // namespace detail

}  // namespace shared
