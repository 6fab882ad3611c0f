// Records per second into the router's daily log file, two ways:
//
//   writer  threads write through the router's logger directly (the file writer's
//           own speed);
//   topic   publisher sessions publish records on "com.tarv.logging.log" through
//           an in-process router to the logging component, which writes them (the
//           road every component's and plugin's record takes); timed until the
//           last record is in the file. Publishers are paced to keep at most
//           kWindow records on their way, so this is the rate the road sustains.
//   burst   8 publishers with 20000 records each, unpaced: a burst larger than
//           the logging session's event queue gets through, its publishers held
//           back while the session is behind.
//   wss     publishers connected over the secure endpoint (loopback, TLS, JSON),
//           unpaced: the end-to-end rate, with back-pressure from the logging
//           session slowing the connections down. Run it in a network namespace
//           of its own when other programs use the loopback.
//
// Each with 1 and with 8 threads or publishers at once; the console goes to
// /dev/null. Afterwards the file is read back: every record must be there once,
// whole, and each sender's records in the order it sent them.
//
//   logging_bench [records per sender, default 200000] [writer|topic|burst|wss]

#include <fmt/format.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "router/logging/component.h"
#include "router/logging/file.h"
#include "router/logging/log.h"
#include "router/util/client_factory.h"
#include "tests/websocket/support.h"
#include "wamp/router.h"
#include "wamp/websocket.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Records on their way at most, for the paced runs: below the event queue's bound.
constexpr long kWindow = 16384;

const std::string kMessage = "Printed label on printer Zebra ZD420 (raw, 1312 bytes)";

// Counts the records the logger accepts.
class Counter final : public logging::Hook {
 public:
  kit::Status Fire(const logging::Entry&) override {
    const long count = count_.fetch_add(1, std::memory_order_relaxed) + 1;
    // Rarely, and without the lock: the logging thread must never wait for the
    // bench's own waiters, who look again every millisecond anyway.
    if (count % 1024 == 0) cv_.notify_all();
    return kit::Ok();
  }
  // Waits until `n` records in all, or until `giveUp` says so; returns the count.
  long WaitFor(long n, const std::function<bool()>& giveUp) {
    if (count_.load(std::memory_order_relaxed) >= n) return count_.load();
    std::unique_lock lock(mu_);
    while (count_.load() < n && !giveUp()) cv_.wait_for(lock, std::chrono::milliseconds(1));
    return count_.load();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<long> count_{0};
};

// Reads the file back; returns an empty text when it holds exactly what was sent.
std::string Check(const fs::path& file, int senders, long each) {
  std::ifstream in(file);
  std::vector<long> next(senders, 0);
  long lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    if (!nlohmann::json::accept(line))
      return fmt::format("line {} is not one JSON object", lines + 1);
    const auto record = nlohmann::json::parse(line);
    const int s = record.at("sender").get<int>();
    const long n = record.at("n").get<long>();
    if (s < 0 || s >= senders || n != next[s]++) {
      return fmt::format("line {}: sender {} record {} out of order", lines + 1, s, n);
    }
  }
  if (lines != senders * each) return fmt::format("{} lines, {} sent", lines, senders * each);
  return {};
}

// A router's logger writing into `folder`, its console on /dev/null.
struct Logging {
  explicit Logging(const fs::path& folder)
      : devNull(std::fopen("/dev/null", "w")),
        root(logging::Root::Options{
            .console = devNull, .clock = {}, .level = logging::Level::kInfo}) {
    fs::create_directories(folder);
    if (auto status = logging::InitLogging(root, folder.string()); !status) {
      std::fprintf(stderr, "%s\n", status.error().text.c_str());
      std::exit(2);
    }
    root.AddHook(counter);
  }
  ~Logging() { std::fclose(devNull); }

  std::FILE* devNull;
  logging::Root root;
  std::shared_ptr<Counter> counter = std::make_shared<Counter>();
};

bool Report(const char* way, int senders, long each, double seconds, const std::string& problem) {
  std::printf("%-6s %7d %10ld %9.3f %12.0f  %s\n", way, senders, senders * each, seconds,
              static_cast<double>(senders * each) / seconds,
              problem.empty() ? "ok" : problem.c_str());
  return problem.empty();
}

bool RunWriter(const fs::path& root, int threads, long each) {
  const fs::path folder = root / fmt::format("writer-{}", threads);
  std::string file;
  double seconds;
  {
    Logging log(folder);
    const auto start = Clock::now();
    {
      std::vector<std::jthread> workers;
      for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
          const logging::Logger logger =
              logging::Logger(log.root).WithFields({{"source", "PluginActivation"}, {"sender", t}});
          for (long n = 0; n < each; ++n) logger.WithField("n", n).Info(kMessage);
        });
      }
    }
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    file = (folder / logging::FileName(log.root.Now())).string();
  }
  return Report("writer", threads, each, seconds, Check(file, threads, each));
}

// `window` > 0: a publisher waits while more than `window` records are on their
// way (the rate the logging component sustains); 0: all publish as fast as they can.
// `wss`: the publishers dial the router's secure endpoint instead of joining in-process.
bool RunTopic(const char* way, const fs::path& root, int publishers, long each, long window,
              bool wss = false) {
  const fs::path folder = root / fmt::format("{}-{}", way, publishers);
  std::string file, problem;
  double seconds;
  {
    Logging log(folder);
    wamp::Router router(wamp::NullLogger());
    wamp::RealmConfig realm;
    realm.name = "tarv";
    if (!router.AddRealm(std::move(realm)).ok()) return false;
    std::unique_ptr<wstest::Pki> pki;
    std::unique_ptr<wamp::WebSocketServer> server;
    if (wss) {
      pki = wstest::MakePki();
      wamp::ListenOptions o;
      o.certChainFile = pki->certFile;
      o.keyFile = pki->keyFile;
      auto listening = wamp::Listen(router, std::move(o), wamp::NullLogger());
      if (!listening.ok()) {
        std::fprintf(stderr, "%s\n", listening.error().text.c_str());
        return false;
      }
      server = std::move(*listening);
    }
    auto join = [&]() -> kit::Result<std::shared_ptr<wamp::Client>> {
      wamp::ClientOptions options;
      options.realm = "tarv";
      options.log = &wamp::NullLogger();
      if (!wss) return wamp::Client::ConnectLocal(router, std::move(options));
      wamp::DialOptions d;
      d.url = fmt::format("wss://localhost:{}", server->Port());
      d.rootCertFile = pki->caFile;
      d.client = std::move(options);
      return wamp::Dial(std::move(d));
    };
    std::shared_ptr<wamp::Client> componentSession;
    const util::ClientFactory componentSessions =
        util::ComponentSessions(router, "tarv", &wamp::NullLogger());
    auto component = logging::New(
        [&] {
          auto c = componentSessions();
          if (c.ok()) componentSession = *c;
          return c;
        },
        log.root);
    if (!component.ok()) {
      std::fprintf(stderr, "%s\n", component.error().text.c_str());
      return false;
    }
    const auto ended = [&] { return componentSession->Done().Fired(); };
    std::vector<std::shared_ptr<wamp::Client>> sessions;
    for (int p = 0; p < publishers; ++p) {
      auto session = join();
      if (!session.ok()) {
        std::fprintf(stderr, "%s\n", session.error().text.c_str());
        return false;
      }
      sessions.push_back(*session);
    }

    std::atomic<long> published{0}, sent{0};
    std::mutex problemMu;
    const auto start = Clock::now();
    {
      std::vector<std::jthread> workers;
      for (int p = 0; p < publishers; ++p) {
        workers.emplace_back([&, p] {
          for (long n = 0; n < each; ++n) {
            const long ahead = published.fetch_add(1) - window;
            if (window > 0 && ahead > 0) log.counter->WaitFor(ahead, ended);
            wamp::List args{1, kMessage, wamp::Dict{{"source", "stdout"}, {"sender", p}, {"n", n}}};
            auto status = sessions[p]->Publish(std::string(logging::kLogTopic), std::move(args));
            if (!status.ok()) {  // the rest of its records would never come
              std::lock_guard lock(problemMu);
              problem =
                  fmt::format("publisher {} stopped at record {}: {}", p, n, status.error().text);
              return;
            }
            ++sent;
          }
        });
      }
    }
    const long written = log.counter->WaitFor(sent.load(), ended);
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (written < sent.load()) {
      problem = fmt::format("the logging session ended after {} records", written);
    }
    file = (folder / logging::FileName(log.root.Now())).string();
    for (auto& s : sessions) s->Close();
    if (server) server->Close();
    (*component)->Close();
    router.Close();
  }
  if (problem.empty()) problem = Check(file, publishers, each);
  return Report(way, publishers, each, seconds, problem);
}

}  // namespace

int main(int argc, char** argv) {
  const long each = argc > 1 ? std::atol(argv[1]) : 200000;
  const std::string only = argc > 2 ? argv[2] : "";  // one way: writer, topic, burst or wss
  auto runs = [&](const char* way) { return only.empty() || only == way; };
  std::string pattern = (fs::temp_directory_path() / "logging-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 2;
  const fs::path root = pattern;
  std::printf("way    senders    records   seconds    records/s  check\n");
  bool ok = true;
  if (runs("writer"))
    for (int senders : {1, 8}) ok = RunWriter(root, senders, each) && ok;
  if (runs("topic"))
    for (int senders : {1, 8}) ok = RunTopic("topic", root, senders, each, kWindow) && ok;
  // Unpaced publishers outrun the writer; the router holds them back while the
  // logging session is behind, so nothing is lost.
  if (runs("burst")) ok = RunTopic("burst", root, 8, 20000, 0) && ok;
  if (runs("wss"))
    for (int senders : {1, 8}) ok = RunTopic("wss", root, senders, each, 0, /*wss=*/true) && ok;
  fs::remove_all(root);
  return ok ? 0 : 1;
}
