// The plugin process launcher: starts a plugin's program, turns the lines it writes
// into the router's log records, tells when it has ended, and stops it.
//
// What every plugin program can rely on:
// - the program is the manifest's "cmd" found by absPath, started with the
//   manifest's "args" as its arguments, each passed as it is;
// - its working folder is the plugin's folder;
// - its environment is the router's with "TARV_PLUGIN_AUTH_ID" set to a fresh
//   launch key (LaunchEnvironment);
// - standard input is /dev/null; each line on standard output becomes an info
//   record, each on standard error an error record, with "source" "stdout" or
//   "stderr". A line is at most 65,535 bytes before its line feed; a longer one ends
//   the forwarding of that stream with an error record, and everything the plugin
//   writes to that stream afterwards is read and discarded: its writes go on
//   succeeding (no EPIPE, no SIGPIPE), and the other stream is forwarded as before;
// - it leads a new process group; the stop request is SIGINT to the plugin process
//   itself and to that group (which it may have left), and a plugin still running
//   after the stop's time-out is killed (SIGKILL), with everything it started;
// - nothing it starts outlives it: when the plugin process has ended, for whatever
//   reason, what remains of its tree is killed (its cgroup, platform/process.h)
//   before its end is told; where the router cannot make cgroups, its process
//   group is killed instead, and helpers in a group or session of their own may
//   outlive it (one error record per router process says so);
// - with "lowIntegrity" (the default) it runs in the low-integrity box
//   (platform/low_integrity.h): no capability and no way to gain one; every mount
//   read-only but its own folder and a temporary folder of its own, which TMPDIR
//   names (fresh at each start, removed when its tree has ended); writes only there
//   and to the serial and printer devices present at its start; no signal to a
//   process outside its tree and no abstract UNIX socket outside it; no TIOCSTI or
//   TIOCLINUX. It still reads what the router may read, the shared data folder
//   included. A part that cannot be applied here is left out, and one error record
//   per router process says which.
//
// Threads: runPlugin returns as soon as the process runs; one task per launch reads
// both output streams and the exit, forwards the lines in order per stream, then
// raises the exit signal. killPlugin blocks its caller, a task of its own per stop.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "router/logging/component.h"
#include "router/plugin/manifest.h"
#include "sync/error.h"
#include "sync/signal.h"

namespace plugin {

inline constexpr std::string_view kAuthIDVariable = "TARV_PLUGIN_AUTH_ID";
inline constexpr std::chrono::milliseconds kStopTimeout = std::chrono::seconds(15);
inline constexpr std::size_t kMaxLineBytes = 65535;
// How long a stop waits for a killed plugin's end to be told before it gives up.
inline constexpr std::chrono::milliseconds kKillWait =
    platform::kTreeEndTimeout + std::chrono::seconds(5);

// A running plugin process. `process` is compared by identity to tell one start of
// a plugin from the next; `exited` is raised once, after the process has ended and
// all of its output has been forwarded, and any number of tasks may wait on it.
struct Launch {
  std::shared_ptr<platform::Process> process;
  std::shared_ptr<const kit::Signal> exited;
};

// The router's environment with "TARV_PLUGIN_AUTH_ID=<key>" in place of any entry
// of that name.
std::vector<std::string> LaunchEnvironment(std::string_view key);

// The program for `cmd`: a relative one in `dir` (the plugin's folder) first, then
// an absolute path as it is, or a plain name in the folders of PATH.
kit::Result<std::string> absPath(const std::string& cmd, const std::string& dir);

// Starts the plugin of `config` with the environment `env` (later entries replace
// earlier ones of the same name). Failures are logged on `logger` ("absPath: ...",
// "error stating cmd ...") and returned; nothing is left running. Output lines go
// to `logger`, which the reading task keeps until the process has ended.
kit::Result<Launch> runPlugin(const Config& config, std::vector<std::string> env,
                              std::shared_ptr<logging::LogWriter> logger);

// Stops a process started by runPlugin: the interrupt to the process and its group,
// then, when it has not ended within `timeout`, the info record "Plugin shutdown has
// timed out after 15s; killing process" and SIGKILL to the process and its tree.
// When the interrupt cannot be sent (the process has just ended), the rest of the
// tree is killed at once. Returns once `exited` is raised, or with an error record
// when it is not raised within kKillWait after the kill: it never waits longer than
// `timeout` + kKillWait.
void killPlugin(const std::shared_ptr<platform::Process>& process, const kit::Signal& exited,
                std::chrono::milliseconds timeout, logging::LogWriter& logger);

// "15s", "1.5s", "500ms", "1m30s": a time-out as the records print it.
std::string ShortDuration(std::chrono::milliseconds d);

}  // namespace plugin
