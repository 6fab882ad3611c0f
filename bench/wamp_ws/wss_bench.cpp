// WAMP calls over secure WebSocket against a plain WebSocket echo over the same TLS
// stack (Beast over OpenSSL, same ciphers), which bounds what a router can reach:
// one round trip of a call is two echo round trips' worth of framing and crypto,
// plus the routing.
//
//   wss_bench [seconds per measurement, default 5] [router threads, default 1]
//             [endpoint compression threshold in bytes, default the endpoint's]
//
// Prints round trips per second for one caller and one callee (JSON and
// MessagePack, 1 and 64 calls in flight) beside the echo rate with the same frame
// type, compression and number in flight. Each call carries a 16-byte payload.
// Deflate: "no", not offered; "node", agreed, small messages sent as they are on
// both sides (as Autobahn|JS under Node does); "browser", agreed, and the clients
// compress every message, as browsers do. The deflate rows also give their rate
// against the uncompressed one, and the process's CPU time per call (both clients
// and the router: the machine's other load does not change it much).
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <map>
#include <thread>
#include <tuple>

#include "bench/wamp_ws/echo.h"
#include "tests/websocket/support.h"
#include "wamp/websocket.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kPayload = "0123456789abcdef";

enum class Deflate { kNo, kNode, kBrowser };
constexpr const char* kDeflateNames[] = {"no", "node", "browser"};

double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct RpcRun {
  double rate = 0;       // calls per second
  double cpuMicros = 0;  // process CPU time per call
};

RpcRun rpcRate(wamp::Client& caller, int inFlight, double seconds) {
  const double cpuStart = cpuSeconds();
  const wamp::List args = {kPayload};
  std::deque<kit::Future<kit::Result<wamp::CallResult>>> pending;
  std::size_t done = 0;
  auto start = Clock::now();
  auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (int i = 0; i < inFlight; ++i) pending.push_back(caller.CallAsync("com.example.echo", args));
  while (!pending.empty()) {
    auto r = pending.front().Get();
    pending.pop_front();
    if (!r.ok()) {
      std::fprintf(stderr, "call failed: %s\n", r.error().text.c_str());
      std::exit(1);
    }
    ++done;
    if (Clock::now() < end) pending.push_back(caller.CallAsync("com.example.echo", args));
  }
  return {static_cast<double>(done) / std::chrono::duration<double>(Clock::now() - start).count(),
          (cpuSeconds() - cpuStart) * 1e6 / static_cast<double>(done)};
}

}  // namespace

constexpr int kRounds = 5;

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  auto pki = wstest::MakePki();
  const std::size_t threshold = argc > 3 ? static_cast<std::size_t>(std::atol(argv[3]))
                                         : wamp::ListenOptions{}.compressionThreshold;
  wssbench::EchoServer echo(pki->certFile, pki->keyFile, /*compression=*/true, threshold);

  wamp::Router router(wamp::NullLogger());
  wamp::RealmConfig realm;
  realm.name = "bench";
  if (!router.AddRealm(std::move(realm)).ok()) return 1;
  wamp::ListenOptions lo;
  lo.certChainFile = pki->certFile;
  lo.keyFile = pki->keyFile;
  if (argc > 2) lo.threads = static_cast<std::size_t>(std::atoi(argv[2]));
  lo.compressionThreshold = threshold;
  auto server = wamp::Listen(router, std::move(lo), wamp::NullLogger());
  if (!server.ok()) {
    std::fprintf(stderr, "%s\n", server.error().text.c_str());
    return 1;
  }

  std::printf(
      "wss round trips per second, best of %d rounds in %.1f s (one caller and one "
      "callee; echo: one client, one echo server; %zu-byte payload; the endpoint compresses "
      "messages of %zu bytes and more)\n",
      kRounds, seconds, kPayload.size(), threshold);
  std::printf("%-13s %-7s %9s %14s %14s %7s %9s %12s\n", "serialization", "deflate", "in flight",
              "WAMP call/s", "plain echo/s", "ratio", "vs. plain", "CPU us/call");
  std::map<std::tuple<wamp::Serialization, int>, double> uncompressed;
  for (auto ser : {wamp::Serialization::kJson, wamp::Serialization::kMsgpack}) {
    for (Deflate deflate : {Deflate::kNo, Deflate::kNode, Deflate::kBrowser}) {
      const std::size_t clientThreshold = deflate == Deflate::kBrowser ? 0 : threshold;
      auto dial = [&] {
        wamp::DialOptions d;
        d.url = fmt::format("wss://localhost:{}", (*server)->Port());
        d.rootCertFile = pki->caFile;
        d.client.realm = "bench";
        d.client.log = &wamp::NullLogger();
        d.serialization = ser;
        d.compression = deflate != Deflate::kNo;
        d.compressionThreshold = clientThreshold;
        auto c = wamp::Dial(std::move(d));
        if (!c.ok()) {
          std::fprintf(stderr, "dial: %s\n", c.error().text.c_str());
          std::exit(1);
        }
        return *c;
      };
      auto callee = dial();
      auto caller = dial();
      auto reg = callee->Register("com.example.echo",
                                  [](std::stop_token, wamp::List a, wamp::Dict, wamp::Dict) {
                                    return wamp::InvocationResult{std::move(a), {}, ""};
                                  });
      if (!reg.ok()) return 1;
      for (int inFlight : {1, 64}) {
        // Alternating short rounds, best of each: a busy machine slows both sides alike.
        rpcRate(*caller, inFlight, seconds / kRounds);  // warm-up
        double rpc = 0, plain = 0, cpu = 1e9;
        wssbench::EchoRun run{.port = echo.Port(),
                              .caFile = pki->caFile,
                              .text = !wamp::IsBinary(ser),
                              .compression = deflate != Deflate::kNo,
                              .compressionThreshold = clientThreshold,
                              .inFlight = inFlight,
                              .seconds = seconds / kRounds,
                              // About the size of a small CALL.
                              .payload = R"([48,1,{},"com.example.echo",["0123456789abcdef"]])"};
        for (int round = 0; round < kRounds; ++round) {
          auto r = rpcRate(*caller, inFlight, seconds / kRounds);
          rpc = std::max(rpc, r.rate);
          cpu = std::min(cpu, r.cpuMicros);
          plain = std::max(plain, wssbench::EchoRate(run));
        }
        std::string vsPlain = "";
        if (deflate != Deflate::kNo) {
          vsPlain = fmt::format("{:.0f}%", 100.0 * rpc / uncompressed[{ser, inFlight}]);
        } else {
          uncompressed[{ser, inFlight}] = rpc;
        }
        std::printf("%-13s %-7s %9d %14.0f %14.0f %6.0f%% %9s %12.0f\n",
                    std::string(wamp::SubprotocolName(ser)).c_str(),
                    kDeflateNames[static_cast<int>(deflate)], inFlight, rpc, plain,
                    100.0 * rpc / plain, vsPlain.c_str(), cpu);
        std::fflush(stdout);
      }
      caller->Close();
      callee->Close();
    }
  }
  (*server)->Close();
  router.Close();
  return 0;
}
