#include "router/plugin/launcher.h"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <thread>
#include <unordered_map>

#include "router/plugin/lines.h"

extern char** environ;

namespace plugin {
namespace {

// After the process has ended, at most this much more is read from each stream:
// what a process left behind may go on writing.
constexpr std::size_t kMaxDrainBytes = 1 << 20;

std::string_view nameOf(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

// Later entries replace earlier ones of the same name, in the earlier one's place.
std::vector<std::string> dedupe(std::vector<std::string> env) {
  std::unordered_map<std::string_view, std::size_t> last;
  for (std::size_t i = 0; i < env.size(); ++i) last[nameOf(env[i])] = i;
  std::vector<std::string> out;
  std::unordered_map<std::string_view, bool> placed;
  for (std::size_t i = 0; i < env.size(); ++i) {
    const std::string_view name = nameOf(env[i]);
    if (placed[name]) continue;
    placed[name] = true;
    out.push_back(env[last[name]]);
  }
  return out;
}

// One output stream of the plugin: its pipe, its splitter and where its lines go.
class Stream {
 public:
  Stream(platform::Fd fd, std::string source, logging::Level level,
         std::shared_ptr<logging::LogWriter> logger)
      : fd_(std::move(fd)),
        source_(std::move(source)),
        logger_(std::move(logger)),
        lines_(kMaxLineBytes, [this, level](std::string_view line) {
          logger_->Write(level, std::string(line), {{"source", source_}});
        }) {}

  int fd() const { return fd_.valid() ? fd_.get() : -1; }

  // Reads what the pipe holds now (up to `limit` bytes); at the end of the stream
  // the stream is closed. After a line that is too long, what follows is read and
  // discarded: the pipe stays open, so the plugin's writes never fail with SIGPIPE.
  void Read(std::size_t limit = SIZE_MAX) {
    char buf[64 * 1024];
    for (std::size_t total = 0; fd_.valid() && total < limit;) {
      const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      if (n <= 0) {
        End();
        return;
      }
      total += static_cast<std::size_t>(n);
      if (lines_.Failed()) continue;
      if (!lines_.Feed(std::string_view(buf, static_cast<std::size_t>(n)))) {
        logger_->Write(logging::Level::kError,
                       fmt::format("Error while reading from Writer: a line longer than {} bytes",
                                   kMaxLineBytes),
                       {{"source", source_}});
      }
    }
  }

  void End() {
    lines_.Finish();
    fd_.Reset();
  }

 private:
  platform::Fd fd_;
  const std::string source_;
  const std::shared_ptr<logging::LogWriter> logger_;
  LineSplitter lines_;
};

// The launch's task: forwards both streams until the process ends, ends the rest of
// its tree, forwards what is left in the streams, then raises the exit signal.
void watch(std::shared_ptr<platform::Process> process, std::shared_ptr<kit::Signal> exited,
           platform::Fd out, platform::Fd err, std::shared_ptr<logging::LogWriter> logger) {
  Stream streams[2] = {{std::move(out), "stdout", logging::Level::kInfo, logger},
                       {std::move(err), "stderr", logging::Level::kError, logger}};
  for (bool ended = false; !ended;) {
    pollfd fds[3] = {
        {streams[0].fd(), POLLIN, 0}, {streams[1].fd(), POLLIN, 0}, {process->ExitFd(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) continue;  // interrupted, or short of memory for a moment
    for (int i = 0; i < 2; ++i)
      if (fds[i].revents != 0) streams[i].Read();
    ended = fds[2].revents != 0;
  }
  if (auto st = process->Reap(); !st.ok())
    logger->Error("Plugin process has ended, but ", st.error().text);
  for (auto& s : streams) {
    s.Read(kMaxDrainBytes);
    s.End();
  }
  exited->Fire();
}

std::atomic<bool> sandboxErrorReported{false};
std::atomic<bool> treeErrorReported{false};

}  // namespace

std::vector<std::string> LaunchEnvironment(std::string_view key) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back(fmt::format("{}={}", kAuthIDVariable, key));
  return dedupe(std::move(env));
}

kit::Result<std::string> absPath(const std::string& cmd, const std::string& dir) {
  return platform::FindProgram(cmd, dir);
}

kit::Result<Launch> runPlugin(const Config& config, std::vector<std::string> env,
                              std::shared_ptr<logging::LogWriter> logger) {
  auto program = absPath(config.Cmd, config.pluginDir);
  if (!program.ok()) {
    logger->Error("absPath: ", program.error().text);
    return std::move(program).error();
  }
  platform::ProcessSpec spec{.program = std::move(*program),
                             .args = config.Args.value_or(std::vector<std::string>{}),
                             .dir = config.pluginDir,
                             .env = dedupe(std::move(env)),
                             .lowIntegrity = config.Sandboxing.LowIntegrity,
                             .label = std::filesystem::path(config.pluginDir).filename()};
  auto started = platform::StartProcess(spec);
  if (!started.ok()) {
    logger->Error("error stating cmd ", started.error().text);
    return std::move(started).error();
  }
  if (started->treeError && !treeErrorReported.exchange(true)) {
    logger->Error(
        "Plugin process trees cannot be held in cgroups; what a plugin starts in a process "
        "group or session of its own may outlive it: ",
        started->treeError->text);
  }
  if (started->sandboxError && !sandboxErrorReported.exchange(true)) {
    logger->Error("Low integrity cannot be applied in full; plugins run without: ",
                  started->sandboxError->text);
  }

  auto exited = std::make_shared<kit::Signal>();
  Launch launch{started->process, exited};
  std::thread(watch, started->process, std::move(exited), std::move(started->out),
              std::move(started->err), std::move(logger))
      .detach();
  return launch;
}

void killPlugin(const std::shared_ptr<platform::Process>& process, const kit::Signal& exited,
                std::chrono::milliseconds timeout, logging::LogWriter& logger) {
  if (!process->Interrupt().ok()) {
    (void)process->Terminate();  // it has just ended: its tree goes too
  } else if (exited.WaitFor(timeout)) {
    return;
  } else {
    logger.Info("Plugin shutdown has timed out after ", ShortDuration(timeout),
                "; killing process");
    if (auto st = process->Terminate(); !st.ok())
      logger.Error("Error shutting down process: ", st.error().text);
  }
  // A killed process ends at once and its tree within kTreeEndTimeout; still, a stop
  // never waits without end.
  if (!exited.WaitFor(kKillWait))
    logger.Error("Plugin process ", process->Pid(), " has not ended ", ShortDuration(kKillWait),
                 " after it was killed");
}

std::string ShortDuration(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms < 1000) return fmt::format("{}ms", ms);
  const auto hours = ms / 3'600'000, minutes = ms / 60'000 % 60;
  std::string out;
  if (hours > 0) out += fmt::format("{}h", hours);
  if (hours > 0 || minutes > 0) out += fmt::format("{}m", minutes);
  return out + fmt::format("{}s", static_cast<double>(ms % 60'000) / 1000);
}

}  // namespace plugin
