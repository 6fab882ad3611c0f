#include "platform/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <linux/sched.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <utility>

#include "platform/low_integrity.h"

namespace platform {
namespace {

// Direct system calls: glibc 2.36's <sys/pidfd.h> lacks C linkage for C++ callers.
int pidfdOpen(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// A child that starts in `group` (a cgroup folder's descriptor), with a pidfd, as fork
// does otherwise: no atfork handlers run, which the child (async-signal-safe calls
// only) does not need. Entering the group at birth also spares the migration of a
// running process, which waits for an RCU grace period.
pid_t cloneIntoGroup(int group, int& pidfd) {
  clone_args args{};
  args.flags = CLONE_PIDFD | CLONE_INTO_CGROUP;
  args.pidfd = reinterpret_cast<std::uintptr_t>(&pidfd);
  args.exit_signal = SIGCHLD;
  args.cgroup = static_cast<std::uint64_t>(group);
  return static_cast<pid_t>(::syscall(SYS_clone3, &args, sizeof args));
}

int pidfdSendSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// What the child reports on its status pipe before exec, or instead of it.
struct ChildReport {
  enum Step : int {
    kNone,
    kChdir,
    kStdio,
    kExec,
    kNoNewPrivs,
    kLandlock,
    kReadOnlyView,
    kTerminalFilter,
    kCapabilities,
  } step;
  int err;
  bool fatal;
};

const char* stepName(int step) {
  switch (step) {
    case ChildReport::kChdir:
      return "chdir";
    case ChildReport::kStdio:
      return "standard streams";
    case ChildReport::kExec:
      return "exec";
    case ChildReport::kNoNewPrivs:
      return "no_new_privs";
    case ChildReport::kLandlock:
      return "landlock";
    case ChildReport::kReadOnlyView:
      return "read-only view";
    case ChildReport::kTerminalFilter:
      return "seccomp filter for terminal input";
    case ChildReport::kCapabilities:
      return "dropping capabilities";
    default:
      return "start";
  }
}

// Everything the child needs, made before fork: between fork and exec the child
// may only make async-signal-safe calls (no allocation, no locks).
struct ChildPlan {
  const char* program;
  std::vector<char*> argv;
  std::vector<char*> envp;
  const char* dir;
  int devNull, out, err, status;
  bool lowIntegrity;
  // With lowIntegrity: the folders left writable in the read-only view (absolute,
  // null-terminated) or none, Landlock's rules (-1: none), and whether there are
  // capabilities to drop.
  std::vector<const char*> writable;
  int ruleset;
  bool dropCapabilities;
};

void report(int fd, ChildReport r) {
  while (::write(fd, &r, sizeof r) < 0 && errno == EINTR) {
  }
}

[[noreturn]] void runChild(const ChildPlan& p) {
  auto fail = [&](ChildReport::Step step) {
    report(p.status, {step, errno, true});
    ::_exit(127);
  };
  ::setpgid(0, 0);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);  // some refuse: fine

  if (::dup2(p.devNull, 0) < 0 || ::dup2(p.out, 1) < 0 || ::dup2(p.err, 2) < 0)
    fail(ChildReport::kStdio);
  // Each step of low integrity that fails is reported; the others still apply.
  auto step = [&](ChildReport::Step which, int e) {
    if (e != 0) report(p.status, {which, e, false});
    return e == 0;
  };
  if (p.lowIntegrity && !p.writable.empty())
    step(ChildReport::kReadOnlyView, detail::EnterReadOnlyView(p.writable.data()));
  // After the view: the working folder must be the writable one bound over it.
  if (::chdir(p.dir) != 0) fail(ChildReport::kChdir);
  if (p.lowIntegrity) {
    if (step(ChildReport::kNoNewPrivs, detail::SetNoNewPrivs())) {
      step(ChildReport::kTerminalFilter, detail::BlockTerminalInput());
      if (p.ruleset >= 0) step(ChildReport::kLandlock, detail::RestrictSelf(p.ruleset));
    }
    // Last: the view needed CAP_SYS_ADMIN, and nothing after this needs any.
    if (p.dropCapabilities) step(ChildReport::kCapabilities, detail::DropCapabilities());
  }
  // Whatever descriptor a library left inheritable stays with the router.
  ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(p.program, p.argv.data(), p.envp.data());
  fail(ChildReport::kExec);
  ::_exit(127);
}

// The descriptor moved above the standard streams' numbers, which a service started
// without them may hand out: the child's dup2 onto 0, 1 and 2 must not overwrite it.
Fd aboveStdio(Fd fd) {
  if (!fd.valid() || fd.get() > 2) return fd;
  return Fd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
}

kit::Result<std::pair<Fd, Fd>> makePipe(bool nonBlockingRead) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return kit::ErrnoError("pipe", errno);
  Fd read(fds[0]), write = aboveStdio(Fd(fds[1]));
  if (!write.valid()) return kit::ErrnoError("pipe", errno);
  if (nonBlockingRead && ::fcntl(read.get(), F_SETFL, O_NONBLOCK) != 0)
    return kit::ErrnoError("pipe", errno);
  return std::pair{std::move(read), std::move(write)};
}

// A new folder, only the owner's, below the temporary folder ($TMPDIR when it is
// absolute, else /tmp).
kit::Result<std::string> makePrivateTemp(std::string_view label) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && base[0] == '/' ? base : "/tmp") + "/brevane-";
  for (char c : label.substr(0, 64)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    pattern += ok ? c : '_';
  }
  pattern += "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr)
    return kit::ErrnoError("temporary folder " + pattern, errno);
  return pattern;
}

bool isProgram(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0 &&
         ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

Process::~Process() {
  // A process nobody reaped stays a zombie until the router ends; reap it if it is gone.
  // Its group goes with the object (when empty); a private temporary folder that Reap
  // left (its tree would not end) stays.
  std::lock_guard lock(mu_);
  if (!reaped_) {
    siginfo_t info{};
    ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info,
             WEXITED | WNOHANG);
  }
}

kit::Status Process::Reap() {
  pollfd p{pidfd_.get(), POLLIN, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
  TreeGroup tree;
  {
    std::lock_guard lock(mu_);
    if (reaped_) return kit::Ok();
    // The rest of the tree goes now. Without a group, the process group: while the
    // process is a zombie its group id cannot have been taken by another.
    if (tree_.valid()) {
      (void)tree_.Kill();
    } else {
      ::kill(-pid_, SIGKILL);
    }
    siginfo_t info{};
    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info,
                    WEXITED) < 0 &&
           errno == EINTR) {
    }
    reaped_ = true;
    tree = std::move(tree_);
  }
  if (!tree.WaitEmpty(kTreeEndTimeout)) {
    (void)tree.Kill();  // one more try for what was started meanwhile
    if (!tree.WaitEmpty(std::chrono::milliseconds(100))) {
      const std::string path = tree.Path();
      tree.Release();  // left in place: it cannot be removed while in use
      return kit::Error("processes it started are still running in " + path);
    }
  }
  removePrivateTemp();
  return tree.Remove();
}

void Process::removePrivateTemp() {
  std::error_code ec;
  if (!privateTmp_.empty()) std::filesystem::remove_all(privateTmp_, ec);
  privateTmp_.clear();
}

kit::Status Process::Interrupt() {
  std::lock_guard lock(mu_);
  if (reaped_) return kit::Error("interrupt: the process has ended");
  // The process itself, wherever it has moved, and the group it was started in.
  const int toProcess = pidfdSendSignal(pidfd_.get(), SIGINT) == 0 ? 0 : errno;
  const int toGroup = ::kill(-pid_, SIGINT) == 0 ? 0 : errno;
  if (toProcess != 0 && toGroup != 0) return kit::ErrnoError("interrupt", toProcess);
  return kit::Ok();
}

kit::Status Process::Terminate() {
  std::lock_guard lock(mu_);
  kit::Status st = kit::Ok();
  if (!reaped_ && pidfdSendSignal(pidfd_.get(), SIGKILL) != 0 && errno != ESRCH)
    st = kit::ErrnoError("kill", errno);
  if (tree_.valid()) {
    if (auto killed = tree_.Kill(); !killed.ok() && st.ok()) st = killed;
  } else if (!reaped_) {
    ::kill(-pid_, SIGKILL);  // whatever is left in its group
  }
  return st;
}

kit::Status PrepareLowIntegrity() {
  auto abi = detail::LandlockABI();
  if (!abi.ok()) return std::move(abi).error();
  return kit::Ok();
}

kit::Result<StartedProcess> StartProcess(const ProcessSpec& spec) {
  auto out = makePipe(true);
  if (!out.ok()) return std::move(out).error();
  auto err = makePipe(true);
  if (!err.ok()) return std::move(err).error();
  auto status = makePipe(false);
  if (!status.ok()) return std::move(status).error();
  Fd devNull = aboveStdio(Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
  if (!devNull.valid()) return kit::ErrnoError("open /dev/null", errno);

  StartedProcess started;
  auto tree = TreeGroup::Create(spec.label);
  if (!tree.ok()) started.treeError = tree.error();
  TreeGroup group = tree.ok() ? std::move(*tree) : TreeGroup();
  std::vector<std::string> env = spec.env;
  std::vector<std::string> writable;
  std::string privateTmp;
  struct RemoveUnlessHandedOn {
    std::string& path;
    ~RemoveUnlessHandedOn() {
      std::error_code ec;
      if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
  } removeTmp{privateTmp};
  Fd ruleset;
  auto sandboxProblem = [&](const kit::Error& e) {
    started.sandboxError =
        kit::Error(started.sandboxError ? started.sandboxError->text + "; " + e.text : e.text);
  };
  if (spec.lowIntegrity) {
    // A temporary folder of its own, in place of the one that others share.
    auto tmp = makePrivateTemp(spec.label);
    if (tmp.ok()) {
      privateTmp = *tmp;
      std::erase_if(env, [](const std::string& e) { return e.starts_with("TMPDIR="); });
      env.push_back("TMPDIR=" + privateTmp);
    } else {
      sandboxProblem(tmp.error());
    }
    writable = {spec.dir};
    if (!privateTmp.empty()) writable.push_back(privateTmp);
    auto rules = detail::WriteRules(writable);
    if (rules.ok()) {
      ruleset = std::move(*rules);
    } else {
      sandboxProblem(rules.error());
    }
    if (!detail::CanMakeReadOnlyView()) {
      sandboxProblem(kit::Error("read-only view: no CAP_SYS_ADMIN for a mount namespace"));
      writable.clear();
    }
  }

  // Copies that live until exec: the plan points into them.
  std::vector<std::string> argv = {spec.program};
  argv.insert(argv.end(), spec.args.begin(), spec.args.end());
  ChildPlan plan{.program = spec.program.c_str(),
                 .argv = {},
                 .envp = {},
                 .dir = spec.dir.c_str(),
                 .devNull = devNull.get(),
                 .out = out->second.get(),
                 .err = err->second.get(),
                 .status = status->second.get(),
                 .lowIntegrity = spec.lowIntegrity,
                 .writable = {},
                 .ruleset = ruleset.valid() ? ruleset.get() : -1,
                 .dropCapabilities = detail::HoldsCapabilities()};
  for (auto& w : writable) plan.writable.push_back(w.c_str());
  if (!plan.writable.empty()) plan.writable.push_back(nullptr);
  for (auto& a : argv) plan.argv.push_back(a.data());
  plan.argv.push_back(nullptr);
  for (auto& e : env) plan.envp.push_back(e.data());
  plan.envp.push_back(nullptr);

  // Into its group from birth: nothing it becomes or starts can be outside it. Where
  // that fails, its process group alone holds its tree.
  int cloned = -1;
  pid_t pid = -1;
  if (group.valid()) {
    pid = cloneIntoGroup(group.DirFd(), cloned);
    if (pid == 0) runChild(plan);
    if (pid < 0) {
      started.treeError = kit::ErrnoError("cgroup: clone3 into " + group.Path(), errno);
      (void)group.Remove();
    }
  }
  if (pid < 0) {
    pid = ::fork();
    if (pid < 0) return kit::ErrnoError("fork", errno);
    if (pid == 0) runChild(plan);
  }

  // The pid stays ours until we reap it, so opening a pidfd for it cannot race.
  Fd pidfd(cloned >= 0 ? cloned : pidfdOpen(pid));
  if (!pidfd.valid()) {
    const int e = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return kit::ErrnoError("pidfd_open", e);
  }
  out->second.Reset();
  err->second.Reset();
  status->second.Reset();

  auto process = std::make_shared<Process>(pid, std::move(pidfd), std::move(group),
                                           std::exchange(privateTmp, {}));
  // Reports until exec closes the status pipe (or the child ends).
  for (;;) {
    ChildReport r{};
    const ssize_t n = ::read(status->first.get(), &r, sizeof r);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof r)) break;
    kit::Error error =
        kit::ErrnoError(r.step == ChildReport::kExec    ? "exec " + spec.program
                        : r.step == ChildReport::kChdir ? "chdir " + spec.dir
                                                        : std::string(stepName(r.step)),
                        r.err);
    if (r.fatal) {
      (void)process->Reap();
      return error;
    }
    sandboxProblem(error);
  }
  started.process = std::move(process);
  started.out = std::move(out->first);
  started.err = std::move(err->first);
  return started;
}

kit::Result<std::string> FindProgram(const std::string& cmd, const std::string& dir) {
  namespace fs = std::filesystem;
  if (cmd.empty()) return kit::Error("no program given");
  const fs::path path(cmd);
  if (path.is_relative() && !dir.empty()) {
    const std::string local = (fs::path(dir) / path).lexically_normal().string();
    if (isProgram(local)) return local;
  }
  if (path.is_absolute()) {
    if (isProgram(cmd)) return cmd;
    return kit::Error("\"" + cmd + "\" is no program");
  }
  const bool plainName = cmd.find('/') == std::string::npos;
  if (plainName) {
    // Relative folders of PATH (and empty entries, the current folder) are skipped:
    // what they name would depend on the router's own working folder.
    const char* search = std::getenv("PATH");
    std::string_view rest = search ? search : "";
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      const std::string_view folder = rest.substr(0, colon);
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      if (folder.empty() || folder.front() != '/') continue;
      const std::string candidate = (fs::path(folder) / cmd).string();
      if (isProgram(candidate)) return candidate;
    }
  }
  // Say where it was looked for: a relative path with a slash only in the folder.
  if (dir.empty()) {
    if (plainName) return kit::Error("\"" + cmd + "\" not found in PATH");
    return kit::Error("\"" + cmd + "\" not found: a relative path needs a plugin folder");
  }
  return kit::Error("\"" + cmd + "\" not found in " + dir + (plainName ? " or in PATH" : ""));
}

}  // namespace platform
