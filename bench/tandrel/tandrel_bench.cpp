// Labels per second and call latency of "com.tarv.tandrel.print_label" as a page sees it.
//
//   tandrel_bench [labels per measurement, default 2000]
//
// A router with a secure WebSocket endpoint on a free port; the plugin's component on its own
// wss session (role "plugin"), as the plugin program runs it; a page-side client on another
// wss session (JSON, as browsers speak); "com.tarv.config.get" answered in-process, as the
// router's configuration component does; a private cupsd with a RAW queue whose device is a
// local TCP sink, and the same sink as the network printer. Run it in a network namespace:
//
//   unshare -n bash -c 'ip link set lo up && build/bin/tandrel_bench'
//
// For the spooler path it also times the spooler layer alone (one raw job handed to cupsd,
// the same calls the plugin makes) to show the daemon's share of a call.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <vector>

#include "platform/cups_testing.h"
#include "platform/spooler.h"
#include "platform/testing.h"
#include "plugins/tandrel/component.h"
#include "tests/websocket/support.h"
#include "wamp/router.h"
#include "wamp/testing.h"
#include "wamp/websocket.h"

namespace {

using Clock = std::chrono::steady_clock;
using wamp::Value;

struct Stats {
  double perSecond = 0;
  double p50 = 0, p99 = 0;  // milliseconds
};

// Runs `call` n times with `inFlight` callers at once; each caller times its own calls.
Stats measure(int n, int inFlight, const std::function<bool()>& call) {
  std::vector<std::vector<double>> perCaller(inFlight);
  const auto start = Clock::now();
  std::vector<std::thread> callers;
  for (int c = 0; c < inFlight; ++c) {
    callers.emplace_back([&, c] {
      for (int i = c; i < n; i += inFlight) {
        const auto t0 = Clock::now();
        if (!call()) {
          std::fprintf(stderr, "call failed\n");
          std::exit(1);
        }
        perCaller[c].push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
    });
  }
  for (auto& t : callers) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& v : perCaller) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  return {all.size() / seconds, all[all.size() / 2],
          all[std::min(all.size() - 1, all.size() * 99 / 100)]};
}

Stats mean(const Stats& a, const Stats& b) {
  return {(a.perSecond + b.perSecond) / 2, (a.p50 + b.p50) / 2, (a.p99 + b.p99) / 2};
}

void report(const char* what, int inFlight, const Stats& s) {
  std::printf("%-34s %2d in flight  %8.0f labels/s  p50 %7.3f ms  p99 %7.3f ms\n", what, inFlight,
              s.perSecond, s.p50, s.p99);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  platform::testing::TempDir home;
  platform::testing::ScopedEnv homeEnv("HOME", home.path());
  platform::testing::TcpSink sink;
  platform::testing::CupsDaemon cupsd;
  if (auto s = cupsd.Start(); !s) {
    std::fprintf(stderr, "cupsd: %s\n", s.error().text.c_str());
    return 1;
  }
  platform::testing::ScopedEnv server("CUPS_SERVER", cupsd.Server());
  if (auto s = cupsd.AddRawQueue("Bench", sink.Port()); !s) {
    std::fprintf(stderr, "queue: %s\n", s.error().text.c_str());
    return 1;
  }

  wamp::Router router(wamp::NullLogger());
  wamp::RealmConfig realm;
  realm.name = "tarv";
  realm.authenticators = {std::make_shared<wamp::testing::RoleAuthenticator>()};
  (void)router.AddRealm(std::move(realm));
  auto pki = wstest::MakePki();
  wamp::ListenOptions lo;
  lo.certChainFile = pki->certFile;
  lo.keyFile = pki->keyFile;
  auto endpoint = wamp::Listen(router, std::move(lo), wamp::NullLogger());
  if (!endpoint) {
    std::fprintf(stderr, "listen: %s\n", endpoint.error().text.c_str());
    return 1;
  }
  auto dial = [&](std::string authid, std::string role) {
    wamp::DialOptions d;
    d.url = fmt::format("wss://localhost:{}", (*endpoint)->Port());
    d.rootCertFile = pki->caFile;
    d.client.realm = "tarv";
    d.client.log = &wamp::NullLogger();
    if (!role.empty()) {
      d.client.authid = std::move(authid);
      d.client.authmethods = {"testing"};
      d.client.authextra = wamp::Dict{{"role", std::move(role)}};
    }
    auto c = wamp::Dial(std::move(d));
    if (!c) {
      std::fprintf(stderr, "dial: %s\n", c.error().text.c_str());
      std::exit(1);
    }
    return *c;
  };

  // The router's side: the configuration procedure and a subscriber to the log records.
  auto inside = *wamp::testing::JoinTrusted(router, "tarv");
  const std::string whitelist = fmt::format("9100-9102, {}", sink.Port());
  (void)inside->Register("com.tarv.config.get",
                         [&](std::stop_token, wamp::List, wamp::Dict, wamp::Dict) {
                           return wamp::InvocationResult{{whitelist}, {}, ""};
                         });
  (void)inside->Subscribe("com.tarv.logging.log", [](wamp::List, wamp::Dict, wamp::Dict) {});

  auto plugin = dial("tandrel", "plugin");
  auto session = types::NewSession(plugin);
  tandrel::Component component;
  if (auto s = component.Listen(*session); !s) {
    std::fprintf(stderr, "listen: %s\n", s.error().text.c_str());
    return 1;
  }
  auto page = dial("", "");

  const Value label = {{"code", "^XA^FO50,50^A0N,50,50^FDBrevane bench label^FS^XZ"}};
  const Value tcpPrinter = {{"address", "127.0.0.1"}, {"port", sink.Port()}};
  const Value cupsPrinter = {{"name", "Bench"}};
  const Value options = {{"documentTitle", "bench"}};
  auto printTo = [&](const Value& printer) {
    return [&, printer] {
      return page->Call("com.tarv.tandrel.print_label", {label, printer, options}).ok();
    };
  };

  std::printf("print_label over wss (JSON), %d labels per row\n", n);
  for (int inFlight : {1, 8}) {
    measure(std::min(n, 200), inFlight, printTo(tcpPrinter));  // warm-up
    report("TCP, whitelisted port", inFlight, measure(n, inFlight, printTo(tcpPrinter)));
  }
  const int cupsN = std::max(1, n / 4);
  for (int inFlight : {1, 8}) {
    // Alternating halves, so that both see the daemon with the same job history.
    auto spoolerAlone = [&] {
      return platform::PrintRaw("Bench", "bench", label["code"].get<std::string>()).ok();
    };
    const Stats spooler1 = measure(cupsN / 2, inFlight, spoolerAlone);
    const Stats call1 = measure(cupsN / 2, inFlight, printTo(cupsPrinter));
    const Stats call2 = measure(cupsN / 2, inFlight, printTo(cupsPrinter));
    const Stats spooler2 = measure(cupsN / 2, inFlight, spoolerAlone);
    const Stats call = mean(call1, call2), spooler = mean(spooler1, spooler2);
    report("RAW CUPS queue", inFlight, call);
    report("  the spooler layer alone (cupsd)", inFlight, spooler);
    std::printf("%-34s %2d in flight  cupsd's share of a call: %.0f%% (p50)\n", "", inFlight,
                100.0 * spooler.p50 / call.p50);
  }
  std::fflush(stdout);

  page->Close();
  component.Stop();
  plugin->Close();
  inside->Close();
  (*endpoint)->Close();
  router.Close();
  // Let the queue drain into the sink before cupsd goes.
  sink.WaitFor(static_cast<std::size_t>(2 * n + 4 * cupsN + 400), std::chrono::seconds(5));
  return 0;
}
