// Labels per second and call latency of "com.tarv.tandrel.print_label" as a page sees it, also
// beside 600 default-printer fetches that wait; and the plugin's memory through rounds of large
// labels to a printer that never reads.
//
//   tandrel_bench [labels per measurement, default 2000] [--in-process] [--no-memory]
//
// By default the router program `brevane` runs from a temporary folder on the endpoint port
// 31237 and starts the built plugin program, which reads its whitelist from the router's
// "config.db" and publishes its log records to the router's log files; the page-side client
// dials the endpoint anonymously (JSON, as browsers speak). With --in-process, a router
// with a secure WebSocket endpoint on a free port runs in this process instead, the plugin's
// component on its own wss session and "com.tarv.config.get" answered in-process: the plugin
// and the transports without the router program's logging and store.
//
// A private cupsd with a RAW queue prints to a local TCP sink, which is also the network
// printer. Run it in a network namespace (the router takes the fixed port):
//
//   unshare -n bash -c 'ip link set lo up && build/bin/tandrel_bench'
//
// For the spooler path it also times the spooler layer alone (one raw job handed to cupsd,
// the same calls the plugin makes) to show the daemon's share of a call.
//
// The memory rows (router program only) send rounds of 40 labels of 8 MiB, one every 150 ms, to
// a printer that takes the connection and never reads, so that every call stays in flight until
// its write time-out, and report the plugin's resident size before, at each round's peak, and
// idle after it.
#include <dirent.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <numeric>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/cups_testing.h"
#include "platform/spooler.h"
#include "platform/testing.h"
#include "plugins/tandrel/component.h"
#include "tests/support/router_process.h"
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

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::exit(1);
}

void report(const char* what, int inFlight, const Stats& s) {
  std::printf("%-34s %2d in flight  %8.0f labels/s  p50 %7.3f ms  p99 %7.3f ms\n", what, inFlight,
              s.perSecond, s.p50, s.p99);
}

// Times up to `n` calls, one at a time, while `fetches` fetches of default-printer answers wait:
// each for a request of its own that nobody answers, all issued at once before the first call.
// Only calls that begin within 15 s of the fetches count, since a fetch waits 20 s.
Stats measureBesideWaitingFetches(wamp::Client& page, int fetches, int n,
                                  const std::function<bool()>& call) {
  std::vector<wamp::Value> urls;
  for (int i = 0; i < fetches; ++i) {
    auto url = page.Call("com.tarv.tandrel.get_user_default_printer");
    if (!url) fail("get_user_default_printer: " + url.error().text);
    urls.push_back(url->args.at(0));
  }
  std::vector<kit::Future<kit::Result<wamp::CallResult>>> waiting;
  for (auto& url : urls)
    waiting.push_back(page.CallAsync("com.tarv.tandrel.get_handler_result", {url}));
  const auto issued = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // they have reached the plugin
  std::vector<double> times;
  while (static_cast<int>(times.size()) < n && Clock::now() - issued < std::chrono::seconds(15)) {
    const auto t0 = Clock::now();
    if (!call()) fail("call failed");
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  const double seconds = std::accumulate(times.begin(), times.end(), 0.0) / 1000;
  std::sort(times.begin(), times.end());
  for (auto& w : waiting) (void)w.Get();  // their time-outs, before the next measurement
  return {times.size() / seconds, times[times.size() / 2],
          times[std::min(times.size() - 1, times.size() * 99 / 100)]};
}

// The resident size of process `pid` in MiB (VmRSS), 0 when it cannot be read.
double residentMiB(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024;
  }
  return 0;
}

// The child of `parent` whose command is `name`, or 0.
pid_t childNamed(pid_t parent, const std::string& name) {
  DIR* proc = ::opendir("/proc");
  pid_t found = 0;
  while (dirent* e = proc ? ::readdir(proc) : nullptr) {
    std::ifstream stat(fmt::format("/proc/{}/stat", e->d_name));
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && line.substr(open + 1, close - open - 1) == name)
      found = std::atoi(e->d_name);
  }
  if (proc) ::closedir(proc);
  return found;
}

// The plugin inside this process on a router of our own, and the page-side client.
struct InProcess {
  wamp::Router router{wamp::NullLogger()};
  std::unique_ptr<wstest::Pki> pki;
  std::unique_ptr<wamp::WebSocketServer> endpoint;
  std::shared_ptr<wamp::Client> inside, plugin, page;
  std::unique_ptr<types::Client> session;
  std::unique_ptr<tandrel::Component> component;

  explicit InProcess(std::uint16_t sinkPort) {
    wamp::RealmConfig realm;
    realm.name = "tarv";
    realm.authenticators = {std::make_shared<wamp::testing::RoleAuthenticator>()};
    (void)router.AddRealm(std::move(realm));
    pki = wstest::MakePki();
    wamp::ListenOptions lo;
    lo.certChainFile = pki->certFile;
    lo.keyFile = pki->keyFile;
    auto listening = wamp::Listen(router, std::move(lo), wamp::NullLogger());
    if (!listening) fail("listen: " + listening.error().text);
    endpoint = std::move(*listening);

    // The router's side: the configuration procedure and a subscriber to the log records.
    inside = *wamp::testing::JoinTrusted(router, "tarv");
    const std::string whitelist = fmt::format("9100-9102, {}", sinkPort);
    (void)inside->Register("com.tarv.config.get",
                           [whitelist](std::stop_token, wamp::List, wamp::Dict, wamp::Dict) {
                             return wamp::InvocationResult{{whitelist}, {}, ""};
                           });
    (void)inside->Subscribe("com.tarv.logging.log", [](wamp::List, wamp::Dict, wamp::Dict) {});

    plugin = dial("tandrel", "plugin");
    session = types::NewSession(plugin);
    component = std::make_unique<tandrel::Component>();
    if (auto s = component->Listen(*session); !s) fail("register: " + s.error().text);
    page = dial("", "");
  }
  ~InProcess() {
    page->Close();
    component->Stop();
    plugin->Close();
    inside->Close();
    endpoint->Close();
    router.Close();
  }

  std::shared_ptr<wamp::Client> dial(std::string authid, std::string role) {
    wamp::DialOptions d;
    d.url = fmt::format("wss://localhost:{}", endpoint->Port());
    d.rootCertFile = pki->caFile;
    d.client.realm = "tarv";
    d.client.log = &wamp::NullLogger();
    if (!role.empty()) {
      d.client.authid = std::move(authid);
      d.client.authmethods = {"testing"};
      d.client.authextra = wamp::Dict{{"role", std::move(role)}};
    }
    auto c = wamp::Dial(std::move(d));
    if (!c) fail("dial: " + c.error().text);
    return *c;
  }
};

// The router program with the built plugin.
struct RouterProgram {
  testsupport::RouterProcess router;
  std::shared_ptr<wamp::Client> page;

  RouterProgram(std::uint16_t sinkPort, std::uint16_t deafPort, const std::string& cupsServer,
                const std::string& home) {
    router.AddPlugin("tandrel", TANDREL_DIR);
    router.SetEnv("CUPS_SERVER", cupsServer);
    router.SetEnv("HOME", home);
    if (!router.Start()) fail("router: " + router.process().Err());
    auto status = router.DialStatus();
    if (!status) fail("status session: " + status.error().text);
    if (auto r = (*status)->Call("com.tarv.config.set",
                                 {"plugins.tandrel.portWhitelist",
                                  fmt::format("9100-9102, {}, {}", sinkPort, deafPort)});
        !r)
      fail("whitelist: " + r.error().text);
    (*status)->Close();
    auto dialled = router.Dial();
    if (!dialled) fail("page: " + dialled.error().text);
    page = *dialled;
    for (int i = 0; !page->Call("com.tarv.tandrel.enumerate_printers").ok(); ++i) {
      if (i == 300) fail("the plugin never registered");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ~RouterProgram() {
    page->Close();
    router.Stop();
  }
};

}  // namespace

int main(int argc, char** argv) {
  int n = 2000;
  bool inProcess = false, memory = true;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--in-process") {
      inProcess = true;
    } else if (std::string_view(argv[i]) == "--no-memory") {
      memory = false;
    } else {
      n = std::atoi(argv[i]);
    }
  }
  platform::testing::TempDir home;
  platform::testing::ScopedEnv homeEnv("HOME", home.path());
  platform::testing::TcpSink sink;
  platform::testing::Listener deaf;  // a printer that never reads
  platform::testing::CupsDaemon cupsd;
  if (auto s = cupsd.Start(); !s) fail("cupsd: " + s.error().text);
  platform::testing::ScopedEnv server("CUPS_SERVER", cupsd.Server());
  if (auto s = cupsd.AddRawQueue("Bench", sink.Port()); !s) fail("queue: " + s.error().text);

  std::unique_ptr<InProcess> local;
  std::unique_ptr<RouterProgram> program;
  std::shared_ptr<wamp::Client> page;
  if (inProcess) {
    local = std::make_unique<InProcess>(sink.Port());
    page = local->page;
  } else {
    program =
        std::make_unique<RouterProgram>(sink.Port(), deaf.Port(), cupsd.Server(), home.path());
    page = program->page;
  }

  const Value label = {{"code", "^XA^FO50,50^A0N,50,50^FDBrevane bench label^FS^XZ"}};
  const Value tcpPrinter = {{"address", "127.0.0.1"}, {"port", sink.Port()}};
  const Value cupsPrinter = {{"name", "Bench"}};
  const Value options = {{"documentTitle", "bench"}};
  auto printTo = [&](const Value& printer) {
    return [&, printer] {
      auto r = page->Call("com.tarv.tandrel.print_label", {label, printer, options});
      if (!r) std::fprintf(stderr, "print_label: %s\n", r.error().text.c_str());
      return r.ok();
    };
  };

  std::printf("print_label over wss (JSON), %s, %d labels per row\n",
              inProcess ? "plugin and router in this process" : "router program and plugin program",
              n);
  for (int inFlight : {1, 8}) {
    measure(std::min(n, 200), inFlight, printTo(tcpPrinter));  // warm-up
    report("TCP, whitelisted port", inFlight, measure(n, inFlight, printTo(tcpPrinter)));
  }
  report("TCP, beside 600 waiting fetches", 1,
         measureBesideWaitingFetches(*page, 600, std::min(n, 1000), printTo(tcpPrinter)));
  const int cupsN = std::max(1, n / 4);
  for (int inFlight : {1, 8}) {
    // Alternating halves, so that both see the daemon with the same job history.
    auto spoolerAlone = [&] {
      auto s = platform::PrintRaw("Bench", "bench", label["code"].get<std::string>());
      if (!s) std::fprintf(stderr, "PrintRaw: %s\n", s.error().text.c_str());
      return s.ok();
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

  if (program && memory) {
    const pid_t plugin = childNamed(program->router.process().Pid(), "tandrel");
    if (plugin == 0) fail("no plugin process");
    const Value bigLabel = {{"code", std::string(8 << 20, 'M')}};
    const Value deafPrinter = {{"address", "127.0.0.1"}, {"port", deaf.Port()}};
    std::printf("plugin memory, rounds of 40 labels of 8 MiB to a printer that never reads\n");
    std::printf("  start  %7.1f MiB resident\n", residentMiB(plugin));
    // Eight pages with five labels each.
    std::vector<std::shared_ptr<wamp::Client>> pages;
    for (int i = 0; i < 8; ++i) {
      auto p = program->router.Dial();
      if (!p) fail("page: " + p.error().text);
      pages.push_back(*p);
    }
    for (int round = 1; round <= 3; ++round) {
      std::vector<kit::Future<kit::Result<wamp::CallResult>>> calls;
      // Paced: the router queues at most 64 MiB towards the plugin and cuts a peer that
      // falls further behind.
      for (int i = 0; i < 40; ++i) {
        calls.push_back(pages[i % 8]->CallAsync("com.tarv.tandrel.print_label",
                                                {bigLabel, deafPrinter, Value::object()}));
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
      }
      double peak = 0;
      int refused = 0;
      for (auto& c : calls) {
        while (!c.WaitFor(std::chrono::milliseconds(100)))
          peak = std::max(peak, residentMiB(plugin));
        auto r = c.Get();
        if (!r && r.error().text.starts_with("Too many labels")) ++refused;
        if (!r && !r.error().text.starts_with("Too many labels") &&
            !r.error().text.ends_with("timed out"))
          std::printf("  unexpected: %s\n", r.error().text.c_str());
      }
      std::this_thread::sleep_for(std::chrono::seconds(3));
      std::printf("  round %d  peak %7.1f MiB, idle %7.1f MiB (%d of 40 refused at the bound)\n",
                  round, peak, residentMiB(plugin), refused);
      std::fflush(stdout);
    }
    for (auto& p : pages) p->Close();
  }

  page.reset();
  local.reset();
  program.reset();
  // Let the queue drain into the sink before cupsd goes.
  sink.WaitFor(static_cast<std::size_t>(2 * n + 4 * cupsN + 400), std::chrono::seconds(5));
  return 0;
}
