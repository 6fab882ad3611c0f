// A plugin program for the plugin host's tests: joins the router with its launch
// key like the real plugins, then does what a test asks of it.
//
// Procedures, under "com.tarv." + its name + ".":
//   exit [code]     answers, then ends the process at once with `code` (a crash)
//   restart_self    calls "com.tarv.plugin.restart" and answers with its outcome
//   pid             answers [its process id]
//   helpers         answers [the process ids of its helpers]
// It prints "joined <name> <monotonic ns>" once joined, and ends with status 0 on
// an interrupt or when its session ends.
//
// Arguments:
//   --leave-group   it moves into its parent's (the router's) process group first
//   --helpers       it first starts three helpers that wait forever: one with SIGINT
//                   ignored (as a shell starts "cmd &"), one in a process group of
//                   its own, one in a session of its own
#include <fmt/format.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

#include "cert/cert.h"
#include "platform/signals.h"
#include "shared/settings.h"
#include "wamp/websocket.h"

namespace {

[[noreturn]] void fail(std::string_view what) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(what.size()), what.data());
  std::exit(1);
}

std::int64_t monotonicNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

wamp::InvocationResult answer(wamp::List args) {
  return {std::move(args), {}, {}};
}

// Starts the helpers of --helpers; returns their process ids.
std::vector<std::int64_t> startHelpers() {
  std::vector<std::int64_t> pids;
  for (const std::string_view kind : {"background", "own-group", "own-session"}) {
    int settled[2];
    if (::pipe(settled) != 0) fail("pipe");
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (kind == "own-group") ::setpgid(0, 0);
      if (kind == "own-session") ::setsid();
      ::signal(SIGINT, SIG_IGN);
      ::close(settled[1]);  // in place: the parent may go on
      for (;;) ::pause();
    }
    ::close(settled[1]);
    char c;
    while (::read(settled[0], &c, 1) < 0 && errno == EINTR) {
    }
    ::close(settled[0]);
    pids.push_back(pid);
  }
  return pids;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::int64_t> helpers;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--leave-group") ::setpgid(0, ::getpgid(::getppid()));
    if (arg == "--helpers") helpers = startHelpers();  // before any thread
  }
  platform::BlockStopSignals();
  const char* key = std::getenv("TARV_PLUGIN_AUTH_ID");
  if (!key || !*key) fail("TARV_PLUGIN_AUTH_ID is not set");
  auto settings = shared::LoadSettings();
  if (!settings.ok()) fail(settings.error().text);

  wamp::DialOptions o;
  o.url = fmt::format("wss://{}:31237", settings->pluginHost);
  o.rootCertFile = cert::RootCertFile();
  o.client.realm = "tarv";
  o.client.authid = key;
  o.client.authmethods = {"tarv-authid"};
  o.client.log = &wamp::NullLogger();
  auto dialed = wamp::Dial(std::move(o));
  if (!dialed.ok()) fail("dial: " + dialed.error().text);
  std::shared_ptr<wamp::Client> session = *dialed;
  const std::string name = wamp::TextOr(session->WelcomeDetails(), "authid");
  const std::string prefix = "com.tarv." + name + ".";

  auto registered = session->Register(
      prefix + "exit", [](std::stop_token, wamp::List args, wamp::Dict, wamp::Dict) {
        const int code = args.empty() ? 3 : wamp::AsInt(args[0]).value_or(3);
        std::thread([code] {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the answer leave
          std::_Exit(code);
        }).detach();
        return answer({});
      });
  if (!registered.ok()) fail("register: " + registered.error().text);
  registered = session->Register(prefix + "restart_self",
                                 [session = session.get()](std::stop_token, wamp::List, wamp::Dict,
                                                           wamp::Dict) -> wamp::InvocationResult {
                                   auto r =
                                       session->Call("com.tarv.plugin.restart", {"someone else"});
                                   if (!r.ok()) return {{r.error().text}, {}, r.error().uri};
                                   return answer({});
                                 });
  if (!registered.ok()) fail("register: " + registered.error().text);
  registered =
      session->Register(prefix + "pid", [](std::stop_token, wamp::List, wamp::Dict, wamp::Dict) {
        return answer({static_cast<std::int64_t>(::getpid())});
      });
  if (!registered.ok()) fail("register: " + registered.error().text);
  registered = session->Register(prefix + "helpers",
                                 [helpers](std::stop_token, wamp::List, wamp::Dict, wamp::Dict) {
                                   wamp::List pids;
                                   for (auto pid : helpers) pids.emplace_back(pid);
                                   return answer(std::move(pids));
                                 });
  if (!registered.ok()) fail("register: " + registered.error().text);

  std::printf("joined %s %lld\n", name.c_str(), static_cast<long long>(monotonicNs()));
  std::fflush(stdout);

  // An interrupt, or the end of the session, ends the plugin.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  const timespec tick{0, 50'000'000};
  while (!session->Done().Fired()) {
    if (::sigtimedwait(&stops, nullptr, &tick) > 0) break;
  }
  session->Close();
  return 0;
}
