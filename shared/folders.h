// Where the programs keep their files: the machine-wide data folder, the per-account log folder
// and the folder of the running executable. No state: every call works the answer out again,
// from the environment of the moment; any task may call these at any time.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sync/error.h"

namespace shared {

// The value of "PROGRAMDATA", else of "ALLUSERSPROFILE" (even when that is empty too), joined
// with "Tarv/Brevane" by SlashJoin: the relative "Tarv/Brevane" when both are empty. The folder
// is not created.
std::string PlatformDataDir();

// Finds, creates and proves writable the log folder: the value of "LocalAppData" with $NAME and
// ${NAME} references expanded (unset names expand to nothing), joined with "Tarv" and "Brevane".
// Proof: the folder and its parents are created (0777 less the umask), a file "temp" is written
// empty in it (0644; a symbolic link of that name is not followed) and removed again.
// `preferUser` orders per-account candidates before machine-wide ones; there are none of the
// latter, so it changes nothing here. Errors: "%LocalAppData% is not defined" (the variable is
// empty; nothing is created), "No logging path available" (creating or writing failed).
kit::Result<std::string> FindLogFolder(bool preferUser);

// The folder that holds the running executable; an error when the system cannot tell.
kit::Result<std::string> PlatformResourceDir();

// Joins the non-empty parts with "/" and cleans the result by forward-slash rules: repeated
// slashes collapse, "." elements go, ".." removes the element before it (and goes at the root);
// a backslash is an ordinary character. "" when every part is empty, "." when the cleaned path
// is empty otherwise.
std::string SlashJoin(std::initializer_list<std::string_view> parts);

// The environment with which a service process finds the same data and log folders as this
// process: "PROGRAMDATA" set to the absolute folder below which PlatformDataDir lies here (the
// working folder when both variables are empty), and "LocalAppData" with this process's value
// when it has one.
std::vector<std::pair<std::string, std::string>> FolderEnvironment();

namespace detail {
// $NAME and ${NAME} expanded from the environment; a "$" that starts neither stays as it is.
std::string ExpandEnv(std::string_view text);
}  // namespace detail

}  // namespace shared
