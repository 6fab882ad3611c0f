// Long-running child processes that the caller supervises: start one in a process
// group of its own with its output on pipes, learn when it has ended, interrupt it,
// terminate it, and end whatever it started.
//
// The child gets the argument vector as given (no shell),
// the working folder, the environment, standard input from /dev/null, standard
// output and error on two pipes whose read ends the caller receives, an empty signal
// mask with every disposition at its default, and no other descriptor. It leads a
// new process group, so the group's id is its pid.
//
// The child and everything it starts form its tree, held in a group of its own
// (tree_group.h: a cgroup) where this program may make one: nothing in the tree can
// leave it, by a process group or session of its own or otherwise. Once the process
// has ended (for whatever reason), the rest of its tree is killed and awaited
// before Reap returns. Where no group can be made, the process group is killed
// instead once the process has ended: what moved to a group or session of its own
// is beyond reach then.
//
// The process is known by a pidfd, never by its pid alone: it cannot be confused
// with a later process that reuses the number. Group signals are sent only while
// the process is not yet reaped, under the same lock as the reaping, so the group
// id cannot have been reused either.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/fd.h"
#include "platform/tree_group.h"
#include "sync/error.h"

namespace platform {

struct ProcessSpec {
  std::string program;            // path of the program, absolute
  std::vector<std::string> args;  // the arguments after the program's own name
  std::string dir;                // working folder
  std::vector<std::string> env;   // "NAME=value" entries, passed as they are
  // Run at low integrity (low_integrity.h): no capability, a read-only view of the
  // system but for `dir` and a temporary folder of its own (TMPDIR in its
  // environment, replacing the one given, removed when its tree has ended), writes
  // only there and to the serial and printer devices, no signal or abstract socket
  // beyond its own tree, no input pushed into a terminal.
  bool lowIntegrity = false;
  // Names the tree's group, for people reading the cgroup tree (a plugin's name).
  std::string label;
};

// How long Reap waits for the rest of a tree to end after killing it.
inline constexpr std::chrono::milliseconds kTreeEndTimeout = std::chrono::seconds(5);

// Thread-safe. Owned through a shared_ptr by whoever watches or stops the process.
class Process {
 public:
  // `privateTmp`: the process's own temporary folder, removed once its tree is gone.
  Process(pid_t pid, Fd pidfd, TreeGroup tree, std::string privateTmp = {})
      : pid_(pid),
        pidfd_(std::move(pidfd)),
        treeHeld_(tree.valid()),
        tree_(std::move(tree)),
        privateTmp_(std::move(privateTmp)) {}
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }

  // Becomes readable (poll) once the process has ended.
  int ExitFd() const { return pidfd_.get(); }

  // Whether its tree is held in a group of its own (else: its process group only).
  bool TreeHeld() const { return treeHeld_; }

  // Waits until the process has ended, kills what remains of its tree, collects the
  // process and waits, at most kTreeEndTimeout, until nothing of its tree is left;
  // then removes the tree's group and the private temporary folder. Fails when part
  // of the tree was still there. Called by one task.
  kit::Status Reap();

  // Sends the interrupt (SIGINT), the stop request, to the process itself and to its
  // process group, which it may have left. Fails once the process has been reaped,
  // or when the signal reached neither.
  kit::Status Interrupt();

  // Kills the process itself (SIGKILL) and the rest of its tree (its process group
  // where it has no group of its own). A process already reaped is no error.
  kit::Status Terminate();

 private:
  const pid_t pid_;
  const Fd pidfd_;
  const bool treeHeld_;
  void removePrivateTemp();

  std::mutex mu_;  // held while reaping, while signalling, and for tree_
  TreeGroup tree_;
  std::string privateTmp_;  // used by Reap's task only
  bool reaped_ = false;
};

struct StartedProcess {
  std::shared_ptr<Process> process;
  Fd out;  // read ends, close-on-exec and non-blocking
  Fd err;
  // Set when `lowIntegrity` was asked for and could not be applied in full; the
  // process runs all the same.
  std::optional<kit::Error> sandboxError;
  // Set when the tree could not get a group of its own (why); it is held by its
  // process group only.
  std::optional<kit::Error> treeError;
};

// Starts the process and returns once it runs the program. Errors name the step
// that failed: "chdir /x: No such file or directory", "exec /x: Permission denied".
kit::Result<StartedProcess> StartProcess(const ProcessSpec& spec);

// Whether low integrity can be applied in full here; found out once per process,
// the same answer afterwards.
kit::Status PrepareLowIntegrity();

// The program to start for `cmd`: a relative `cmd` is looked for in `dir` first;
// otherwise an absolute `cmd` is taken as it is, and a plain name is looked for in
// the absolute folders of PATH, in order (a relative path with a slash never is).
// Only a regular file with an execute right is a program. The error says where
// it was looked for: "\"x\" not found in /dir or in PATH", "\"sub/x\" not found in
// /dir".
kit::Result<std::string> FindProgram(const std::string& cmd, const std::string& dir);

}  // namespace platform
