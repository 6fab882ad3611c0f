// Long-running child processes that the caller supervises: start one in a process
// group of its own with its output on pipes, learn when it has ended, interrupt its
// group, terminate it.
//
// The child gets the argument vector as given (no shell),
// the working folder, the environment, standard input from /dev/null, standard
// output and error on two pipes whose read ends the caller receives, an empty signal
// mask with every disposition at its default, and no other descriptor. It leads a
// new process group, so the group's id is its pid and an interrupt reaches it and
// whatever it started, and nothing else.
//
// The process is known by a pidfd, never by its pid alone: it cannot be confused
// with a later process that reuses the number. Group signals are sent only while
// the process is not yet reaped, under the same lock as the reaping, so the group
// id cannot have been reused either.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/fd.h"
#include "sync/error.h"

namespace platform {

struct ProcessSpec {
  std::string program;            // path of the program, absolute
  std::vector<std::string> args;  // the arguments after the program's own name
  std::string dir;                // working folder
  std::vector<std::string> env;   // "NAME=value" entries, passed as they are
  // Run at low integrity: never gain privileges (no_new_privs) and, where the kernel
  // offers Landlock, write only below `dir`, the temporary folder and the serial
  // and printer devices.
  bool lowIntegrity = false;
};

// Thread-safe. Owned through a shared_ptr by whoever watches or stops the process.
class Process {
 public:
  Process(pid_t pid, Fd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }

  // Becomes readable (poll) once the process has ended.
  int ExitFd() const { return pidfd_.get(); }

  // Waits until the process has ended and collects it. Called by one task.
  void Reap();

  // Sends the interrupt (SIGINT), the stop request, to the process's group.
  // Fails once the process has been reaped, or when the signal cannot be sent.
  kit::Status Interrupt();

  // Kills the process's group (SIGKILL). A process already reaped is no error.
  kit::Status Terminate();

 private:
  const pid_t pid_;
  const Fd pidfd_;
  std::mutex mu_;  // held while reaping and while signalling the group
  bool reaped_ = false;
};

struct StartedProcess {
  std::shared_ptr<Process> process;
  Fd out;  // read ends, close-on-exec and non-blocking
  Fd err;
  // Set when `lowIntegrity` was asked for and could not be applied in full; the
  // process runs all the same.
  std::optional<kit::Error> sandboxError;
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
