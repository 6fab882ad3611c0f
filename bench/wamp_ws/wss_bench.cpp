// WAMP calls and events over secure WebSocket against a plain WebSocket echo over the
// same TLS stack (Beast over OpenSSL, same ciphers), which bounds what a router can
// reach: one round trip of a call is two echo round trips' worth of framing and
// crypto, plus the routing.
//
//   wss_bench [--seconds S] [--payload BYTES] [--pubsub SUBSCRIBERS] [--threads N]
//             [--threshold BYTES] [--syscalls CALLS] [--only json|msgpack]
//             [--deflate no|node|browser]
//
// The router (and the echo server) run in a child process, so that the router's own
// CPU time and system calls are measured apart from the clients'. Run it in a
// network namespace of its own: the bytes on the loopback interface are counted too.
//
// RPC (default): round trips per second for one caller and one callee (JSON and
// MessagePack, 1 and 64 calls in flight) beside the echo rate with the same frame
// type, compression and number in flight. --pubsub N: one publisher, N subscribers,
// events delivered per second. Each call or event carries one text argument of
// --payload bytes (default 16; longer ones are words that differ from message to
// message, so that deflate works as on real data). Deflate: "no", not offered;
// "node", agreed, small messages sent as they are on both sides (as Autobahn|JS
// under Node does); "browser", agreed, and the clients compress every message, as
// browsers do. Columns: the rate, the echo rate and the ratio (RPC), the rate
// against the run without deflate, the router process's CPU time per call or
// delivery, and the loopback bytes per call or delivery (both directions, TLS
// included). --syscalls N adds, per RPC row at 64 in flight, the router's system
// calls per call over exactly N calls, counted by `perf stat` on its tracepoints,
// in all, by kind, and by thread name.
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

#include "bench/wamp_ws/echo.h"
#include "tests/websocket/support.h"
#include "wamp/websocket.h"

namespace {

using Clock = std::chrono::steady_clock;

enum class Deflate { kNo, kNode, kBrowser };
constexpr const char* kDeflateNames[] = {"no", "node", "browser"};

struct Options {
  double seconds = 5;
  std::size_t payload = 16;
  int subscribers = 0;  // 0: RPC
  std::size_t threads = 0;
  std::size_t threshold = wamp::ListenOptions{}.compressionThreshold;
  long syscalls = 0;
  std::vector<wamp::Serialization> serializations = {wamp::Serialization::kJson,
                                                     wamp::Serialization::kMsgpack};
  std::vector<Deflate> deflates = {Deflate::kNo, Deflate::kNode, Deflate::kBrowser};
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: wss_bench [--seconds S] [--payload BYTES] [--pubsub SUBSCRIBERS] "
               "[--threads N] [--threshold BYTES] [--syscalls CALLS] [--only json|msgpack] "
               "[--deflate no|node|browser]\n");
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (i + 1 >= argc) usage();
    const char* v = argv[++i];
    if (a == "--seconds") {
      o.seconds = std::atof(v);
    } else if (a == "--payload") {
      o.payload = static_cast<std::size_t>(std::atol(v));
    } else if (a == "--pubsub") {
      o.subscribers = std::atoi(v);
    } else if (a == "--threads") {
      o.threads = static_cast<std::size_t>(std::atol(v));
    } else if (a == "--threshold") {
      o.threshold = static_cast<std::size_t>(std::atol(v));
    } else if (a == "--syscalls") {
      o.syscalls = std::atol(v);
    } else if (a == "--only") {
      auto s = wamp::SerializationFromSubprotocol(fmt::format("wamp.2.{}", v));
      if (!s) usage();
      o.serializations = {*s};
    } else if (a == "--deflate") {
      auto d = std::find_if(std::begin(kDeflateNames), std::end(kDeflateNames),
                            [&](const char* n) { return std::string_view(n) == v; });
      if (d == std::end(kDeflateNames)) usage();
      o.deflates = {static_cast<Deflate>(d - std::begin(kDeflateNames))};
    } else {
      usage();
    }
  }
  return o;
}

// Payloads of one size: the 16-byte text of the small case, or texts of words that
// differ from one to the next (deflate then finds what it finds in real messages).
std::vector<std::string> makePayloads(std::size_t size) {
  if (size <= 16) return {std::string("0123456789abcdef").substr(0, size)};
  static const char* kWords[] = {"label",  "printer", "scale",  "weight", "ZPL",   "^XA",
                                 "^FO50",  "^FDtext", "^XZ",    "gram",   "tare",  "stable",
                                 "copies", "density", "width",  "height", "2024",  "serial",
                                 "north",  "batch",   "parcel", "sender", "route", "depot"};
  std::mt19937 gen(42);
  std::uniform_int_distribution<std::size_t> word(0, std::size(kWords) - 1);
  std::uniform_int_distribution<int> digits(0, 99999);
  std::vector<std::string> out;
  for (int i = 0; i < 64; ++i) {
    std::string p;
    while (p.size() < size) {
      p += kWords[word(gen)];
      p += ' ';
      p += std::to_string(digits(gen));
      p += ' ';
    }
    p.resize(size);
    out.push_back(std::move(p));
  }
  return out;
}

// -- The router side, in a child process ---------------------------------------

struct ServerSide {
  pid_t pid = -1;
  int control = -1;  // closing it ends the child
  int replies = -1;
  std::uint16_t routerPort = 0;
  std::uint16_t echoPort = 0;

  // The router process's CPU time so far, in seconds.
  double Cpu() const {
    double cpu = 0;
    if (::write(control, "c", 1) != 1 || ::read(replies, &cpu, sizeof cpu) != sizeof cpu) {
      std::fprintf(stderr, "the router process has gone\n");
      std::exit(1);
    }
    return cpu;
  }
};

// Serves until `in` is closed; each byte read from it is answered on `out` with the
// process's CPU time so far (every thread's, those ended included), in seconds.
[[noreturn]] void serveChild(const wstest::Pki& pki, const Options& o, int out, int in) {
  wssbench::EchoServer echo(pki.certFile, pki.keyFile, /*compression=*/true, o.threshold);
  wamp::Router router(wamp::NullLogger());
  wamp::RealmConfig realm;
  realm.name = "bench";
  if (!router.AddRealm(std::move(realm)).ok()) std::_Exit(1);
  wamp::ListenOptions lo;
  lo.certChainFile = pki.certFile;
  lo.keyFile = pki.keyFile;
  if (o.threads > 0) lo.threads = o.threads;
  lo.compressionThreshold = o.threshold;
  auto server = wamp::Listen(router, std::move(lo), wamp::NullLogger());
  if (!server.ok()) {
    std::fprintf(stderr, "%s\n", server.error().text.c_str());
    std::_Exit(1);
  }
  const std::uint16_t ports[2] = {(*server)->Port(), echo.Port()};
  if (::write(out, ports, sizeof ports) != sizeof ports) std::_Exit(1);
  char c;
  while (::read(in, &c, 1) > 0) {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    const double cpu = static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
    if (::write(out, &cpu, sizeof cpu) != sizeof cpu) std::_Exit(1);
  }
  (*server)->Close();
  router.Close();
  std::_Exit(0);
}

// Forks before any thread exists in this process.
ServerSide startServerSide(const wstest::Pki& pki, const Options& o) {
  int up[2], down[2];
  if (::pipe(up) != 0 || ::pipe(down) != 0) std::exit(1);
  ServerSide s;
  s.pid = ::fork();
  if (s.pid == 0) {
    ::close(up[0]);
    ::close(down[1]);
    serveChild(pki, o, up[1], down[0]);
  }
  ::close(up[1]);
  ::close(down[0]);
  std::uint16_t ports[2];
  if (::read(up[0], ports, sizeof ports) != sizeof ports) {
    std::fprintf(stderr, "the router process did not start\n");
    std::exit(1);
  }
  s.replies = up[0];
  s.control = down[1];
  s.routerPort = ports[0];
  s.echoPort = ports[1];
  return s;
}

// Bytes sent over the loopback interface of this network namespace so far.
double loopbackBytes() {
  std::ifstream f("/proc/self/net/dev");
  for (std::string line; std::getline(f, line);) {
    auto colon = line.find(':');
    if (colon == std::string::npos || line.substr(0, colon).find("lo") == std::string::npos)
      continue;
    std::stringstream fields(line.substr(colon + 1));
    double received = 0, skip = 0, sent = 0;
    fields >> received;
    for (int i = 0; i < 7; ++i) fields >> skip;
    fields >> sent;
    return sent;
  }
  return 0;
}

// `perf stat` on the router process's system-call tracepoints, from Start to Stop.
class SyscallCount {
 public:
  static constexpr const char* kNames[] = {"futex",   "epoll_wait", "sendmsg",
                                           "recvmsg", "write",      "read"};

  explicit SyscallCount(pid_t target) {
    std::string events = "raw_syscalls:sys_enter";
    for (const char* n : kNames) events += fmt::format(",syscalls:sys_enter_{}", n);
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string p = std::to_string(target);
      ::execlp("perf", "perf", "stat", "--per-thread", "-x,", "-o", file_.c_str(), "-e",
               events.c_str(), "-p", p.c_str(), static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(700));  // perf has attached
  }

  // Counts by name ("total" for all of them, "thread NAME" for all of a thread name's).
  std::map<std::string, double> Stop() {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::kill(pid_, SIGINT);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    std::map<std::string, double> counts;
    std::ifstream f(file_);
    for (std::string line; std::getline(f, line);) {
      std::vector<std::string> fields;
      std::stringstream ss(line);
      for (std::string x; std::getline(ss, x, ',');) fields.push_back(x);
      // "comm-tid,count,unit,event,..."
      if (fields.size() < 4 || fields[1].empty() || !std::isdigit(fields[1][0])) continue;
      const double n = std::atof(fields[1].c_str());
      std::string name = fields[3];
      if (name == "raw_syscalls:sys_enter") {
        counts["total"] += n;
        counts["thread " + fields[0].substr(0, fields[0].rfind('-'))] += n;
      } else if (name.starts_with("syscalls:sys_enter_")) {
        counts[name.substr(19)] += n;
      }
    }
    std::remove(file_.c_str());
    return counts;
  }

 private:
  std::string file_ = fmt::format("/tmp/wss_bench_perf_{}.csv", ::getpid());
  pid_t pid_ = -1;
};

// -- Clients -------------------------------------------------------------------

std::shared_ptr<wamp::Client> dial(const ServerSide& side, const wstest::Pki& pki,
                                   wamp::Serialization ser, Deflate deflate,
                                   std::size_t threshold) {
  wamp::DialOptions d;
  d.url = fmt::format("wss://localhost:{}", side.routerPort);
  d.rootCertFile = pki.caFile;
  d.client.realm = "bench";
  d.client.log = &wamp::NullLogger();
  d.client.maxQueuedEvents = 1 << 20;
  d.serialization = ser;
  d.compression = deflate != Deflate::kNo;
  d.compressionThreshold = deflate == Deflate::kBrowser ? 0 : threshold;
  auto c = wamp::Dial(std::move(d));
  if (!c.ok()) {
    std::fprintf(stderr, "dial: %s\n", c.error().text.c_str());
    std::exit(1);
  }
  return *c;
}

struct Measure {
  double rate = 0;       // calls or deliveries per second
  double cpuMicros = 0;  // router CPU per call or delivery
  double wireBytes = 0;  // loopback bytes per call or delivery
};

// Calls for `seconds`, or exactly `count` calls when it is not 0.
Measure rpc(wamp::Client& caller, const ServerSide& router,
            const std::vector<std::string>& payloads, int inFlight, double seconds,
            long count = 0) {
  const double cpu0 = router.Cpu(), bytes0 = loopbackBytes();
  std::deque<kit::Future<kit::Result<wamp::CallResult>>> pending;
  long issued = 0, done = 0;
  auto call = [&] {
    pending.push_back(caller.CallAsync(
        "com.example.echo", {payloads[static_cast<std::size_t>(issued) % payloads.size()]}));
    ++issued;
  };
  const auto start = Clock::now();
  const auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (int i = 0; i < inFlight && (count == 0 || issued < count); ++i) call();
  while (!pending.empty()) {
    auto r = pending.front().Get();
    pending.pop_front();
    if (!r.ok()) {
      std::fprintf(stderr, "call failed: %s\n", r.error().text.c_str());
      std::exit(1);
    }
    ++done;
    if (count > 0 ? issued < count : Clock::now() < end) call();
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const double n = static_cast<double>(done);
  return {n / elapsed, (router.Cpu() - cpu0) * 1e6 / n, (loopbackBytes() - bytes0) / n};
}

// One publisher, each event to every subscriber, at most `window` events per
// subscriber on the way.
Measure pubsub(wamp::Client& publisher, const std::atomic<long>& received, int subscribers,
               const ServerSide& router, const std::vector<std::string>& payloads, double seconds) {
  constexpr long kWindow = 32;
  const double cpu0 = router.Cpu(), bytes0 = loopbackBytes();
  const long received0 = received.load();
  const auto start = Clock::now();
  const auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  long published = 0;
  auto delivered = [&] { return received.load() - received0; };
  while (Clock::now() < end) {
    (void)publisher.Publish("bench.topic",
                            {payloads[static_cast<std::size_t>(published) % payloads.size()]});
    ++published;
    while ((published - kWindow) * subscribers > delivered()) std::this_thread::yield();
  }
  while (delivered() < published * subscribers) std::this_thread::yield();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const double n = static_cast<double>(delivered());
  return {n / elapsed, (router.Cpu() - cpu0) * 1e6 / n, (loopbackBytes() - bytes0) / n};
}

constexpr int kRounds = 5;

void header(const Options& o) {
  if (o.subscribers == 0) {
    std::printf("%-14s %-7s %6s %11s %11s %6s %7s %10s %10s%s\n", "serialization", "deflate",
                "flight", "calls/s", "echo/s", "ratio", "vs.no", "router us", "wire B",
                o.syscalls > 0 ? "  router syscalls/call (futex epoll_wait sendmsg recvmsg "
                                 "write read)"
                               : "");
  } else {
    std::printf("%-14s %-7s %6s %11s %7s %10s %10s\n", "serialization", "deflate", "subs",
                "events/s", "vs.no", "router us", "wire B");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  auto pki = wstest::MakePki();
  const ServerSide side = startServerSide(*pki, o);
  const auto payloads = makePayloads(o.payload);

  std::printf(
      "wss %s, best of %d rounds in %.1f s; %zu-byte payload; the endpoint compresses messages "
      "of %zu bytes and more; router and echo server in process %d\n",
      o.subscribers == 0 ? "round trips per second (one caller, one callee; echo: one client)"
                         : "events delivered per second (one publisher)",
      kRounds, o.seconds, o.payload, o.threshold, side.pid);
  header(o);
  std::map<std::tuple<wamp::Serialization, int>, double> uncompressed;
  for (auto ser : o.serializations) {
    for (Deflate deflate : o.deflates) {
      const char* serName = std::string_view(wamp::SubprotocolName(ser)).data();
      auto vsNo = [&](int key, double rate) -> std::string {
        if (deflate == Deflate::kNo) {
          uncompressed[{ser, key}] = rate;
          return "";
        }
        return fmt::format("{:.0f}%", 100.0 * rate / uncompressed[{ser, key}]);
      };
      if (o.subscribers > 0) {
        auto publisher = dial(side, *pki, ser, deflate, o.threshold);
        std::vector<std::shared_ptr<wamp::Client>> subs;
        std::atomic<long> received{0};
        for (int i = 0; i < o.subscribers; ++i) {
          subs.push_back(dial(side, *pki, ser, deflate, o.threshold));
          (void)subs.back()->Subscribe("bench.topic",
                                       [&](wamp::List, wamp::Dict, wamp::Dict) { ++received; });
        }
        pubsub(*publisher, received, o.subscribers, side, payloads, o.seconds / kRounds);
        Measure best{0, 1e9, 0};
        for (int round = 0; round < kRounds; ++round) {
          auto m = pubsub(*publisher, received, o.subscribers, side, payloads, o.seconds / kRounds);
          best.rate = std::max(best.rate, m.rate);
          best.cpuMicros = std::min(best.cpuMicros, m.cpuMicros);
          best.wireBytes = m.wireBytes;
        }
        std::printf("%-14s %-7s %6d %11.0f %7s %10.1f %10.0f\n", serName,
                    kDeflateNames[static_cast<int>(deflate)], o.subscribers, best.rate,
                    vsNo(o.subscribers, best.rate).c_str(), best.cpuMicros, best.wireBytes);
        std::fflush(stdout);
        for (auto& s : subs) s->Close();
        publisher->Close();
        continue;
      }
      auto callee = dial(side, *pki, ser, deflate, o.threshold);
      auto caller = dial(side, *pki, ser, deflate, o.threshold);
      auto reg = callee->Register("com.example.echo",
                                  [](std::stop_token, wamp::List a, wamp::Dict, wamp::Dict) {
                                    return wamp::InvocationResult{std::move(a), {}, ""};
                                  });
      if (!reg.ok()) return 1;
      for (int inFlight : {1, 64}) {
        // Alternating short rounds, best of each: a busy machine slows both sides alike.
        rpc(*caller, side, payloads, inFlight, o.seconds / kRounds);  // warm-up
        Measure best{0, 1e9, 0};
        double plain = 0;
        const std::string call =
            fmt::format(R"([48,1,{{}},"com.example.echo",["{}"]])", payloads[0]);
        wssbench::EchoRun run{
            .port = side.echoPort,
            .caFile = pki->caFile,
            .text = !wamp::IsBinary(ser),
            .compression = deflate != Deflate::kNo,
            .compressionThreshold = deflate == Deflate::kBrowser ? 0 : o.threshold,
            .inFlight = inFlight,
            .seconds = o.seconds / kRounds,
            .payload = call};  // about the size of the CALL
        for (int round = 0; round < kRounds; ++round) {
          auto m = rpc(*caller, side, payloads, inFlight, o.seconds / kRounds);
          best.rate = std::max(best.rate, m.rate);
          best.cpuMicros = std::min(best.cpuMicros, m.cpuMicros);
          best.wireBytes = m.wireBytes;
          plain = std::max(plain, wssbench::EchoRate(run));
        }
        std::string syscalls;
        if (o.syscalls > 0 && inFlight == 64) {
          SyscallCount count(side.pid);
          rpc(*caller, side, payloads, inFlight, 0, o.syscalls);
          auto c = count.Stop();
          syscalls = fmt::format("  {:.2f} (", c["total"] / static_cast<double>(o.syscalls));
          for (const char* n : SyscallCount::kNames)
            syscalls += fmt::format("{}{:.2f}", n == SyscallCount::kNames[0] ? "" : " ",
                                    c[n] / static_cast<double>(o.syscalls));
          syscalls += ")";
          for (const auto& [name, n] : c)
            if (name.starts_with("thread ") && n / static_cast<double>(o.syscalls) >= 0.01)
              syscalls +=
                  fmt::format(" {} {:.2f}", name.substr(7), n / static_cast<double>(o.syscalls));
        }
        std::printf("%-14s %-7s %6d %11.0f %11.0f %5.0f%% %7s %10.1f %10.0f%s\n", serName,
                    kDeflateNames[static_cast<int>(deflate)], inFlight, best.rate, plain,
                    100.0 * best.rate / plain, vsNo(inFlight, best.rate).c_str(), best.cpuMicros,
                    best.wireBytes, syscalls.c_str());
        std::fflush(stdout);
      }
      caller->Close();
      callee->Close();
    }
  }
  ::close(side.control);
  int status = 0;
  ::waitpid(side.pid, &status, 0);
  return 0;
}
