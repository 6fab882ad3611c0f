// A stand-in plugin program for the launcher's tests. The first argument picks
// what it does:
//   report            prints its arguments, working folder, launch key, standard
//                     input, signal state, process group, open descriptors and
//                     no_new_privs, one "key=value" line each, then exits
//   crlf              writes "a\r\nb" to standard output and exits
//   line N [cr]       writes N bytes of "x" (then a carriage return with "cr") and a
//                     line feed to standard output, then "after" on both streams;
//                     SIGPIPE stays at its default, as most programs leave it
//   wait              prints "ready", then waits for SIGINT (which ends it)
//   ignore            ignores SIGINT, prints "ready", then waits forever
//   write PATH...     creates each file, printing "ok PATH" or "denied PATH"
//   try ACTION...     tries each action, printing "ok ACTION", "refused ACTION" (the
//                     system said EPERM, EACCES or EROFS) or "error:<errno> ACTION":
//                       tiocsti:TTY    makes TTY its controlling terminal, then pushes a
//                                      character into its input (TIOCSTI)
//                       tioclinux:TTY  asks TTY for a console selection (TIOCLINUX)
//                       chmod:PATH, chown:PATH (to user 1), touch:PATH (times to now)
//                       read:PATH      reads the file
//                       write:PATH     creates the file
//                       tmpdir         creates a file in $TMPDIR
//                       signal-parent  sends SIGURG (ignored by default) to its parent
//                       abstract:NAME  connects to the abstract UNIX socket NAME
//                       caps           holds no capability in any set
//   orphan            starts a process that keeps standard output open, prints
//                     "orphan PID", and exits
//   leave-group [ignore]   moves into its parent's process group, prints "ready",
//                     then waits for SIGINT (or, with "ignore", forever)
//   own-session       starts a session of its own, prints "ready", waits for SIGINT
//   helpers [exit]    starts three helpers that each wait forever: one with SIGINT
//                     ignored (as a shell starts "cmd &"), one in a process group of
//                     its own, one in a session of its own; prints "helper PID" for
//                     each, then "ready", then waits for SIGINT (or, with "exit",
//                     ends at once)
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

extern char** environ;

namespace {

void report(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) std::printf("arg=%s\n", argv[i]);
  char cwd[4096];
  std::printf("cwd=%s\n", getcwd(cwd, sizeof cwd) ? cwd : "?");
  const char* key = std::getenv("TARV_PLUGIN_AUTH_ID");
  std::printf("key=%s\n", key ? key : "(none)");
  int keys = 0;
  for (char** e = environ; *e; ++e) keys += std::strncmp(*e, "TARV_PLUGIN_AUTH_ID=", 20) == 0;
  std::printf("keys=%d\n", keys);
  char c;
  std::printf("stdin=%s\n", read(0, &c, 1) == 0 ? "eof" : "data");
  sigset_t mask;
  sigprocmask(SIG_SETMASK, nullptr, &mask);
  std::printf("sigint-blocked=%d\n", sigismember(&mask, SIGINT));
  struct sigaction sa;
  sigaction(SIGPIPE, nullptr, &sa);
  std::printf("sigpipe-default=%d\n", sa.sa_handler == SIG_DFL);
  std::printf("group-leader=%d\n", getpgrp() == getpid());
  std::string fds;
  if (DIR* d = opendir("/proc/self/fd")) {
    const int own = dirfd(d);
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
      fds += std::string(fds.empty() ? "" : ",") + e->d_name;
    }
    closedir(d);
  }
  std::printf("fds=%s\n", fds.c_str());
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("NoNewPrivs:", 0) == 0) std::printf("nnp=%d\n", std::atoi(line.c_str() + 11));
}

// Whether every capability set in /proc/self/status is empty.
bool noCapabilities() {
  std::ifstream status("/proc/self/status");
  int sets = 0;
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("Cap")) continue;
    ++sets;
    if (line.find_first_not_of("0", line.find_first_of("0123456789abcdef", 6)) != std::string::npos)
      return false;
  }
  return sets == 5;
}

// One action of "try": 0 when it worked, else the errno it failed with.
int tryAction(const std::string& action) {
  const auto colon = action.find(':');
  const std::string what = action.substr(0, colon);
  const std::string arg = colon == std::string::npos ? "" : action.substr(colon + 1);
  auto result = [](int r) { return r == 0 ? 0 : errno; };
  if (what == "tiocsti" || what == "tioclinux") {
    if (what == "tiocsti") setsid();  // the terminal opened next becomes its own
    const int fd = open(arg.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return errno;
    char c = what == "tiocsti" ? 'x' : 2;  // TIOCL_SETSEL's neighbour; any subcode will do
    const int r = result(ioctl(fd, what == "tiocsti" ? TIOCSTI : TIOCLINUX, &c));
    close(fd);
    return r;
  }
  if (what == "chmod") return result(chmod(arg.c_str(), 0600));
  if (what == "chown") return result(chown(arg.c_str(), 1, 1));
  if (what == "touch") return result(utimensat(AT_FDCWD, arg.c_str(), nullptr, 0));
  if (what == "read" || what == "write" || what == "tmpdir") {
    const char* tmp = std::getenv("TMPDIR");
    if (what == "tmpdir" && !tmp) return EINVAL;
    const std::string path = what == "tmpdir" ? std::string(tmp) + "/t" : arg;
    const int fd = what == "read"
                       ? open(path.c_str(), O_RDONLY | O_CLOEXEC)
                       : open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    close(fd);
    return 0;
  }
  if (what == "signal-parent") return result(kill(getppid(), SIGURG));
  if (what == "abstract") {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, arg.data(), arg.size());
    const int r =
        result(connect(fd, reinterpret_cast<sockaddr*>(&addr),
                       static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + arg.size())));
    close(fd);
    return r;
  }
  if (what == "caps") return noCapabilities() ? 0 : EEXIST;
  return EINVAL;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "report") {
    report(argc, argv);
  } else if (mode == "crlf") {
    std::fputs("a\r\nb", stdout);
  } else if (mode == "line" && argc > 2) {
    std::string line(std::strtoul(argv[2], nullptr, 10), 'x');
    if (argc > 3) line += '\r';
    line += '\n';
    fwrite(line.data(), 1, line.size(), stdout);
    std::fputs("after\n", stdout);
    std::fputs("after\n", stderr);
  } else if (mode == "wait" || mode == "ignore") {
    if (mode == "ignore") signal(SIGINT, SIG_IGN);
    std::puts("ready");
    for (;;) pause();
  } else if (mode == "orphan") {
    const pid_t pid = fork();
    if (pid == 0) {
      for (;;) pause();
    }
    std::printf("orphan %d\n", static_cast<int>(pid));
  } else if (mode == "leave-group" || mode == "own-session") {
    if (mode == "own-session") {
      setsid();
    } else {
      setpgid(0, getpgid(getppid()));
    }
    if (argc > 2 && std::string(argv[2]) == "ignore") signal(SIGINT, SIG_IGN);
    std::puts("ready");
    for (;;) pause();
  } else if (mode == "helpers") {
    for (const char* kind : {"background", "own-group", "own-session"}) {
      int settled[2];
      if (pipe(settled) != 0) return 1;
      const pid_t pid = fork();
      if (pid == 0) {
        if (std::string(kind) == "own-group") setpgid(0, 0);
        if (std::string(kind) == "own-session") setsid();
        signal(SIGINT, SIG_IGN);
        close(settled[1]);  // in place: the parent may go on
        for (;;) pause();
      }
      close(settled[1]);
      char c;
      while (read(settled[0], &c, 1) < 0 && errno == EINTR) {
      }
      close(settled[0]);
      std::printf("helper %d\n", static_cast<int>(pid));
    }
    std::puts("ready");
    if (argc > 2 && std::string(argv[2]) == "exit") return 0;
    for (;;) pause();
  } else if (mode == "try") {
    for (int i = 2; i < argc; ++i) {
      const int e = tryAction(argv[i]);
      const std::string verdict = e == 0 ? "ok"
                                  : e == EPERM || e == EACCES || e == EROFS
                                      ? "refused"
                                      : "error:" + std::to_string(e);
      std::printf("%s %s\n", verdict.c_str(), argv[i]);
    }
  } else if (mode == "write") {
    for (int i = 2; i < argc; ++i) {
      const int fd = open(argv[i], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      std::printf("%s %s\n", fd >= 0 ? "ok" : "denied", argv[i]);
      if (fd >= 0) close(fd);
    }
  } else {
    std::fprintf(stderr, "unknown mode '%s'\n", mode.c_str());
    return 2;
  }
  return 0;
}
