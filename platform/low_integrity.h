// The Linux form of a low-integrity process: it may read what it could read before,
// but change nothing that belongs to others.
//
// - No capability at all (bounding, permitted, effective, inheritable and ambient
//   sets emptied) and no way to gain one (no_new_privs): a process that stays uid 0
//   owns root's files by uid, but may not chown, bypass permissions, trace others,
//   or act as an administrator.
// - A read-only view of every mount (a mount namespace of its own), except its own
//   folder and its private temporary folder: owning a file by uid no longer lets it
//   change the file's mode or times. Needs CAP_SYS_ADMIN in the parent.
// - Where the kernel offers Landlock: writes only below those two folders and to the
//   serial and printer devices present when it starts; from ABI 6 on, no signal to a
//   process outside its sandbox (the router) and no abstract UNIX socket outside it.
// - A seccomp filter that refuses the terminal ioctls that push input into a
//   terminal or read a console's selection (TIOCSTI, TIOCLINUX), also on its own
//   terminal, where the kernel still honours them.
//
// The rules and the filter are made in the parent, where allocation is allowed; the
// child, between fork and exec, only makes the system calls that apply them.
#pragma once

#include <string>
#include <vector>

#include "platform/fd.h"
#include "sync/error.h"

namespace platform::detail {

// The Landlock ABI version, found out once per process; an error when the kernel
// offers none.
kit::Result<int> LandlockABI();

// A Landlock ruleset that limits writing to below each of `trees` and to the serial
// and printer devices present now, and, where the ABI has them, scopes signals and
// abstract UNIX sockets to the sandbox.
kit::Result<Fd> WriteRules(const std::vector<std::string>& trees);

// Whether this process may make a mount namespace (CAP_SYS_ADMIN), and whether it
// holds any capability that a child must drop; found out once per process.
bool CanMakeReadOnlyView();
bool HoldsCapabilities();

// The steps, in the child after fork, in this order; each returns 0 or the errno of
// what failed, and is async-signal-safe.
//
// A mount namespace in which every mount is read-only, except `writable` (absolute
// folders, a null-terminated list), each bound onto itself writable. The working
// folder must be entered again afterwards.
int EnterReadOnlyView(const char* const* writable);
int SetNoNewPrivs();
int BlockTerminalInput();
int RestrictSelf(int ruleset);
int DropCapabilities();

}  // namespace platform::detail
