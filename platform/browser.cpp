#include "platform/browser.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace platform {

kit::Status OpenInBrowser(const std::string& url) {
  return detail::OpenWith({"xdg-open"}, url);
}

namespace detail {

kit::Status OpenWith(const std::vector<std::string>& opener, const std::string& url) {
  if (!url.starts_with("https://") && !url.starts_with("http://")) {
    return kit::Error("not a web address");  // the text is not repeated: it may hold a key
  }
  if (opener.empty()) return kit::Error("no opener program");
  std::vector<std::string> argv = opener;
  argv.push_back(url);
  std::vector<char*> args;
  // posix_spawnp wants char*, and argv owns these strings until after the spawn call.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, reset;
  sigemptyset(&none);
  sigemptyset(&reset);
  for (int sig : {SIGINT, SIGTERM, SIGPIPE}) sigaddset(&reset, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &reset);
  // Group 0 makes the child the leader of a new group, so a signal sent to the caller's group does
  // not reach it.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  const int err = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns its error number instead of setting errno, so err is what gets reported.
  if (err != 0) return kit::ErrnoError("start " + argv[0], err);
  // Openers may run as long as the browser does: reap without holding up the caller.
  std::thread([pid] {
    // The wait is retried only after an interruption; any other failure ends the thread.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return kit::Ok();
}

}  // namespace detail

}  // namespace platform
