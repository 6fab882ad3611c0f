// Opens a web address in the user's default browser.
#pragma once

#include <string>
#include <vector>

#include "sync/error.h"

namespace platform {

// Starts the desktop's opener ("xdg-open", looked up in PATH) with `url` as its one argument: no
// shell is involved, standard input is /dev/null, the signal mask and the dispositions of SIGINT,
// SIGTERM and SIGPIPE are reset, and the opener leads a process group of its own, so that
// stopping the caller does not stop the browser. Does not wait: the opener is reaped by a
// detached task. Only "http://" and "https://" addresses are opened; anything else (which the
// opener could take for an option or a local file) is refused. Errors: the refusal, or the
// opener could not be started. Thread-safe.
kit::Status OpenInBrowser(const std::string& url);

namespace detail {
// The same with another opener program: `opener` is the argument list before the address.
kit::Status OpenWith(const std::vector<std::string>& opener, const std::string& url);
}  // namespace detail

}  // namespace platform
