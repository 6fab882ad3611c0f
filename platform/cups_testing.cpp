/*
 * Test helpers: a private CUPS scheduler, a bare listening port and a TCP sink. CupsDaemon writes
 * its configuration into its temporary folder and forks cupsd in the foreground on a Unix socket
 * there. It polls that socket until it accepts, then drives the scheduler through RunCommand with
 * the lpadmin tools and lists jobs with the CUPS library; its destructor ends the scheduler.
 * Listener holds a bound loopback port and nothing more. TcpSink accepts loopback connections on
 * its own thread, records what each one sends until it closes, and lets tests wait for a number of
 * finished connections.
 */
#include "platform/cups_testing.h"

#include <cups/cups.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>

#include "platform/command.h"
#include "platform/fd.h"

extern char** environ;

namespace platform::testing {

namespace {

constexpr char kCupsd[] = "/usr/sbin/cupsd";

// A successful connect counts as ready. A path that does not fit sun_path with its closing zero
// gives false, and the socket closes when the Fd goes out of scope.
bool socketAccepts(const std::string& path) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

}  // namespace

// SIGTERM is followed by up to 100 checks 50 ms apart, about 5 s. On the last check the scheduler
// is sent SIGKILL and reaped.
CupsDaemon::~CupsDaemon() {
  if (pid_ > 0) {
    ::kill(pid_, SIGCONT);  // a frozen scheduler would not see the request to end
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (i == 99) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
  }
}

kit::Status CupsDaemon::Start() {
  const std::string& d = dir_.path();
  // The scheduler runs its backends as the unprivileged "lp" user: the folder must be
  // traversable for it.
  ::chmod(d.c_str(), 0755);
  for (const char* sub :
       {"conf", "conf/ppd", "conf/ssl", "spool", "spool/tmp", "cache", "state", "log"}) {
    // Every path named in the two configuration files below is created first, inside the temporary
    // folder.
    std::filesystem::create_directories(d + "/" + sub);
  }
  socket_ = d + "/cups.sock";
  // The scheduler listens only on the socket, with no web interface, no browsing and no
  // authentication. Every location, admin included, is open so the tools can change queues without
  // credentials. Job history is kept for Jobs to report.
  WriteText(d + "/conf/cupsd.conf",
            "Listen " + socket_ +
                "\n"
                "LogLevel warn\n"
                "WebInterface No\n"
                "Browsing Off\n"
                "DefaultAuthType None\n"
                "PreserveJobHistory Yes\n"
                "MaxJobs 0\n"
                "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                "<Location /admin>\n  Order allow,deny\n  Allow all\n</Location>\n");
  // Every server root, spool, cache, state and log path points into the temporary folder, so the
  // system's own scheduler files are not touched.
  WriteText(d + "/conf/cups-files.conf",
            "ServerRoot " + d + "/conf\nRequestRoot " + d + "/spool\nTempDir " + d +
                "/spool/tmp\nCacheDir " + d + "/cache\nStateDir " + d + "/state\nAccessLog " + d +
                "/log/access_log\nErrorLog " + d + "/log/error_log\nPageLog " + d +
                "/log/page_log\nPrintcap " + d + "/state/printcap\n");

  // -f keeps cupsd in the foreground, so pid_ is the scheduler itself and can be waited on and
  // signalled. -c and -s name the two files written above.
  std::vector<std::string> args = {
      kCupsd, "-f", "-c", d + "/conf/cupsd.conf", "-s", d + "/conf/cups-files.conf"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // fork rather than posix_spawn: the scheduler must end with the test even when the test is
  // killed, which only the parent-death signal set in the child guarantees. Everything the
  // child needs is prepared before the fork; it then makes only async-signal-safe calls.
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) return kit::ErrnoError("start cupsd", errno);
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent ended before prctl took effect, the death signal would never come; comparing
    // with the saved pid catches that case.
    if (::getppid() != parent) ::_exit(127);
    // All three standard streams go to /dev/null, so the scheduler's own output stays out of the
    // test's output.
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGINT, SIGTERM, SIGPIPE}) ::signal(sig, SIG_DFL);
    ::execve(kCupsd, argv.data(), environ);
    ::_exit(127);
  }
  // 200 tries 25 ms apart make the 5 s named in the error.
  for (int i = 0; i < 200; ++i) {
    if (socketAccepts(socket_)) return kit::Ok();
    int status = 0;
    // A scheduler that has already ended is reaped and pid_ is cleared, so the destructor signals
    // nothing; the error log is included in the message.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return kit::Error("cupsd ended at start: " + ErrorLog());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return kit::Error("cupsd did not listen within 5 s: " + ErrorLog());
}

kit::Status CupsDaemon::admin(std::vector<std::string> argv) const {
  // "-h" and the socket go right after the program name, so {"/usr/sbin/cupsenable", "q"} becomes
  // {"/usr/sbin/cupsenable", "-h", socket, "q"}, aimed at this scheduler.
  argv.insert(argv.begin() + 1, {"-h", socket_});
  return RunCommand(argv, std::chrono::seconds(20));
}

kit::Status CupsDaemon::AddRawQueue(const std::string& name, std::uint16_t port) {
  // The queue sends jobs through the raw model to a socket device on the given loopback port. It
  // is then enabled and set to accept jobs, and the first failing step ends the call.
  if (auto s = admin({"/usr/sbin/lpadmin", "-p", name, "-E", "-v",
                      "socket://127.0.0.1:" + std::to_string(port), "-m", "raw"});
      !s)
    return s;
  if (auto s = admin({"/usr/sbin/cupsenable", name}); !s) return s;
  return admin({"/usr/sbin/cupsaccept", name});
}

kit::Status CupsDaemon::SetDefault(const std::string& name) {
  return admin({"/usr/sbin/lpadmin", "-d", name});
}

kit::Result<std::vector<CupsDaemon::Job>> CupsDaemon::Jobs() const {
  // The socket path is passed as the host, with no encryption, one attempt and a 10 s timeout.
  http_t* http = httpConnect2(socket_.c_str(), ippPort(), nullptr, AF_UNSPEC, HTTP_ENCRYPTION_NEVER,
                              1, 10000, nullptr);
  if (!http) return kit::Error("cannot reach cupsd at " + socket_);
  cups_job_t* jobs = nullptr;
  // CUPS_WHICHJOBS_ALL includes finished jobs, which the configuration keeps.
  const int n = cupsGetJobs2(http, &jobs, nullptr, 0, CUPS_WHICHJOBS_ALL);
  std::vector<Job> out;
  for (int i = 0; i < n; ++i) {
    out.push_back({jobs[i].id, jobs[i].dest ? jobs[i].dest : "", jobs[i].title ? jobs[i].title : "",
                   static_cast<int>(jobs[i].state)});
  }
  // The list is freed before the error check. On failure n is negative, so nothing was copied.
  if (jobs) cupsFreeJobs(n, jobs);
  httpClose(http);
  if (n < 0) return kit::Error(std::string("cupsGetJobs2: ") + cupsLastErrorString());
  // Jobs are returned in ascending id order.
  std::sort(out.begin(), out.end(), [](const Job& a, const Job& b) { return a.id < b.id; });
  return out;
}

std::string CupsDaemon::ErrorLog() const {
  return ReadText(dir_.path() + "/log/error_log");
}

// SIGSTOP leaves the scheduler frozen until Resume or the destructor sends SIGCONT.
void CupsDaemon::Freeze() {
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void CupsDaemon::Resume() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

// The zeroed port lets the kernel pick a free one, which getsockname reads back. Failure throws
// because a constructor cannot return a Status.
Listener::Listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd_.get(), 256) != 0 ||
      ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1");
  port_ = ntohs(addr.sin_port);
}

TcpSink::TcpSink(std::string greeting) : greeting_(std::move(greeting)) {
  // The same free-port scheme, but non-blocking, so the accept loop in run stops when no
  // connection is waiting.
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listenFd_, 128);
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // run's poll watches this eventfd, and the destructor's write to it makes run leave its loop.
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] { run(); });
}

TcpSink::~TcpSink() {
  const std::uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  // The thread is joined before the descriptors it polls are closed.
  thread_.join();
  ::close(listenFd_);
  ::close(wakeFd_);
}

void TcpSink::run() {
  // Maps each accepted socket to the bytes it has sent so far. When a socket ends, its bytes move
  // to done_ under mu_ and the socket is closed.
  std::map<int, std::string> open;  // fd -> bytes so far
  std::vector<char> buf(1 << 16);
  for (;;) {
    // The array is rebuilt every round because open changes. Entries 0 and 1 are always the wake
    // fd and the listener; connections start at 2.
    std::vector<pollfd> fds = {{wakeFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}};
    for (auto& [fd, _] : open) fds.push_back({fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
    if (fds[0].revents) break;
    if (fds[1].revents & POLLIN) {
      // Connections are accepted until accept4 fails, which includes when none are waiting. Each
      // new one is greeted once and counted under the lock.
      for (int c;
           (c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
        open[c];
        // MSG_NOSIGNAL stops a peer that has already closed from raising SIGPIPE.
        if (!greeting_.empty()) (void)!::send(c, greeting_.data(), greeting_.size(), MSG_NOSIGNAL);
        std::lock_guard lock(mu_);
        ++accepted_;
      }
    }
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      const int fd = fds[i].fd;
      for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n > 0) {
          open[fd].append(buf.data(), static_cast<std::size_t>(n));
          continue;
        }
        // EAGAIN means this connection has nothing more for now. A zero read or any other error
        // ends the connection.
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
        {
          std::lock_guard lock(mu_);
          done_.push_back(std::move(open[fd]));
        }
        cv_.notify_all();
        open.erase(fd);
        ::close(fd);
        break;
      }
    }
  }
  // Connections still open at shutdown are closed without ever reaching done_.
  for (auto& [fd, _] : open) ::close(fd);
}

std::vector<std::string> TcpSink::WaitFor(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Returns once n connections have ended or the timeout passes. A copy of done_ is returned
  // either way, so callers check its size.
  cv_.wait_for(lock, timeout, [&] { return done_.size() >= n; });
  return done_;
}

std::size_t TcpSink::Accepted() {
  std::lock_guard lock(mu_);
  return accepted_;
}

}  // namespace platform::testing
