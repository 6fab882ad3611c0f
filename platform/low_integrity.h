// The Linux form of a low-integrity process: it can never gain privileges
// (no_new_privs) and, where the kernel offers Landlock, it may write only below its
// own folder, the temporary folder and the serial and printer devices. Reading and
// running programs stay as they are.
//
// The rules are made in the parent, where allocation is allowed; the child, between
// fork and exec, only makes the two system calls that apply them.
#pragma once

#include <string>

#include "platform/fd.h"
#include "sync/error.h"

namespace platform::detail {

// The Landlock ABI version, found out once per process; an error when the kernel
// offers none.
kit::Result<int> LandlockABI();

// A Landlock ruleset that limits writing to below `dir`, the temporary folder
// ($TMPDIR, else /tmp) and the serial and printer devices present now.
kit::Result<Fd> WriteRules(const std::string& dir);

// In the child, after fork: sets no_new_privs, then restricts the process by
// `ruleset` when it is not -1. Returns 0 or the errno of the step that failed;
// `landlockFailed` tells which. Async-signal-safe.
int ApplyLowIntegrity(int ruleset, bool& landlockFailed);

}  // namespace platform::detail
