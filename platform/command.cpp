/*
 * Runs a program to completion under a deadline and keeps its combined output for error messages.
 * RunCommand spawns the program with standard output and error on one pipe. It then polls a pidfd
 * for the exit and the pipe for output together, and kills the process through the pidfd once the
 * deadline passes. Output is read without blocking and capped, and the way the program ended
 * becomes an error text that starts with the command line.
 */
#include "platform/command.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fd.h"

extern char** environ;

namespace platform {

namespace {

constexpr std::size_t kMaxOutput = 16 * 1024;

// Direct system calls: glibc 2.36's <sys/pidfd.h> lacks C linkage for C++ callers.
int pidfdOpen(pid_t pid) {
  // A pidfd becomes readable when its process exits, which lets one poll wait on the exit and on
  // the output together.
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}
int pidfdKill(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

std::string commandLine(const std::vector<std::string>& argv) {
  // Arguments are joined with single spaces and no quoting, so the result is only for messages.
  return fmt::format("{}", fmt::join(argv, " "));
}

// Spawn attributes and file actions with their destroy calls tied to scope.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Appends what the pipe holds now; returns false at end of file or on a read error.
bool drain(int fd, std::string& out) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      // Once 16 KiB are kept, room is zero but reading goes on, so the pipe keeps emptying. For
      // example, with 16,000 bytes kept and 4,096 read, 384 are added.
      const std::size_t room = kMaxOutput > out.size() ? kMaxOutput - out.size() : 0;
      out.append(buf, std::min(static_cast<std::size_t>(n), room));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN means the pipe is empty for now but still open. End of file or any other error
    // returns false, and the caller then stops polling the pipe.
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

std::string withOutput(std::string text, std::string output) {
  while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
  if (!output.empty()) text += ": " + output;
  return text;
}

}  // namespace

kit::Status RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  const std::string line = commandLine(argv);
  if (argv.empty() || argv[0].empty()) return kit::Error("empty command");

  int pipeFds[2];
  // O_CLOEXEC keeps both ends out of other programs; the dup2 actions below give this child copies
  // on 1 and 2 without the flag.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return kit::ErrnoError(line + ": pipe", errno);
  Fd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);

  SpawnSetup setup;
  sigset_t none, reset;
  sigemptyset(&none);
  sigemptyset(&reset);
  sigaddset(&reset, SIGINT);
  sigaddset(&reset, SIGTERM);
  sigaddset(&reset, SIGPIPE);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &reset);
  // The actions run in order in the child: standard input from /dev/null, then standard output and
  // standard error onto the pipe's write end.
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.get(), 1);
  posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.get(), 2);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  const int err = ::posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ);
  if (err != 0) return kit::ErrnoError(line, err);
  // The parent's write end must be closed here, or the pipe could never reach end of file.
  writeEnd.Reset();

  // The pid stays ours until we reap it below, so opening a pidfd for it cannot race.
  Fd exited(pidfdOpen(pid));
  // Without a pidfd there is no way to wait against the deadline, so the child is killed and
  // reaped before the error is returned.
  if (!exited.valid()) {
    const int e = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return kit::ErrnoError(line + ": pidfd_open", e);
  }
  ::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK);

  std::string output;
  bool open = true, done = false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // poll ignores a negative fd, so once the pipe has ended only the exit is watched, without
    // rebuilding the array.
    pollfd fds[2] = {{exited.get(), POLLIN, 0}, {open ? readEnd.get() : -1, POLLIN, 0}};
    // Each round waits at most 60 s, which keeps the int argument in range; the time left is
    // recomputed every round.
    const int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 60'000)));
    // After an interruption the loop goes round again. Any other poll failure leaves done false
    // and ends as the timeout path.
    if (n < 0 && errno != EINTR) break;
    // The pipe is drained before the exit is noted, so output arriving in the same round is kept.
    if (fds[1].revents != 0) open = drain(readEnd.get(), output);
    if (fds[0].revents != 0) done = true;
  }
  if (!done) {
    // Signalling through the pidfd reaches exactly this process even if its pid number is reused;
    // waitpid then reaps it.
    pidfdKill(exited.get(), SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return kit::Error(
        withOutput(fmt::format("{}: timed out after {} ms", line, timeout.count()), output));
  }
  // A child the program left behind may hold the pipe open: take what is there, do not wait.
  if (open) drain(readEnd.get(), output);

  int status = 0;
  // Only an interruption is retried; any other wait failure becomes the error.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return kit::ErrnoError(line + ": wait", errno);
  }
  // For example, exit 3 with output "out\nerr" gives "...: exit status 3: out\nerr", and SIGKILL
  // gives "...: killed by signal 9".
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return kit::Ok();
  if (WIFSIGNALED(status)) {
    return kit::Error(
        withOutput(fmt::format("{}: killed by signal {}", line, WTERMSIG(status)), output));
  }
  return kit::Error(
      withOutput(fmt::format("{}: exit status {}", line, WEXITSTATUS(status)), output));
}

}  // namespace platform
