// Runs an outside program (systemctl, update-ca-certificates) to completion.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "sync/error.h"

namespace platform {

// Runs argv[0] (looked up in PATH when it holds no "/") with the arguments `argv`, standard input
// from /dev/null, standard output and error captured together (the first 16 KiB kept), signal
// mask and dispositions of SIGINT, SIGTERM and SIGPIPE reset. No shell is involved.
// Succeeds when the program exits with status 0. Errors, each starting with the command line:
// cannot start, "exit status N", "killed by signal N", or "timed out after N ms" (the program is
// then killed); the captured output follows after ": ". Blocks the calling task until the end.
kit::Status RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

}  // namespace platform
