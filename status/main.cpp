// The notifier: with a first argument that begins with "tarv:" it performs that URL's action and
// exits; otherwise it runs in the tray for the user's session, watching the router's connection,
// serving the status site and opening it from the menu.
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "cert/cert.h"
#include "platform/nss_trust.h"
#include "platform/signals.h"
#include "platform/spooler.h"
#include "platform/tray.h"
#include "shared/folders.h"
#include "shared/settings.h"
#include "status/actions/actions.h"
#include "status/connection.h"
#include "status/log.h"
#include "status/request.h"
#include "status/site.h"
#include "status/watch.h"

namespace {

using namespace notifier;

// The nickname of the local root in the user's NSS database.
constexpr char kRootNickname[] = "Tarv Brevane Root CA";

// The user's browsers trust the local root: failures are logged, never fatal.
void trustRootForBrowsers() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) {
    Log("Could not add the local root to the browsers' trust: HOME is not set");
    return;
  }
  auto change = platform::EnsureNssTrust(platform::UserNssDatabase(home), cert::RootCertFile(),
                                         kRootNickname);
  if (!change) {
    Log("Could not add the local root to the browsers' trust: " + change.error().text);
  } else if (change->added || change->removed > 0 || change->trustSet) {
    Log("Local root added to the browsers' trust in " + platform::UserNssDatabase(home));
  }
}

// Reports from the tray to the menu task. Several reports of one kind that wait together
// count once. A click on the icon itself reports as "Status": the two do the same.
class MenuReports {
 public:
  enum Kind { kQuit, kStatus };

  void Post(Kind kind) {
    {
      std::lock_guard lock(mu_);
      pending_[kind] = true;
    }
    cv_.notify_one();
  }

  // The next report; nothing when stopped.
  std::optional<Kind> Next(std::stop_token stop) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, stop, [&] { return pending_[kQuit] || pending_[kStatus]; })) {
      return std::nullopt;
    }
    for (int k : {kQuit, kStatus}) {
      if (pending_[k]) {
        pending_[k] = false;
        return static_cast<Kind>(k);
      }
    }
    return std::nullopt;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool pending_[2] = {false, false};
};

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);  // a peer gone mid-write is an error, not the end of the notifier
  auto resourceDir = shared::PlatformResourceDir();
  if (!resourceDir) Stop(2, resourceDir.error().text);
  SetupLogging();

  // Settings that cannot be read fail the URL's action (its log line) or stop the tray.
  auto settings = shared::LoadSettings();
  Connector connect;
  if (settings) {
    connect = Dialer(RouterDialOptions(*settings));
  } else {
    connect = [error = settings.error()] {
      return kit::Result<std::shared_ptr<wamp::Client>>(error);
    };
  }
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (auto status = HandleRequest(
          args, actions::KnownActions([] { return platform::UserDefaultPrinter(); }), connect)) {
    return *status;
  }

  // Tray mode. It ends in order, whatever ends it: "Quit", SIGINT or SIGTERM (the session
  // ending), or a failure of the site or the icons. The tray then removes what it keeps on disk;
  // the watch, the site and the menu task are not waited for.
  if (!settings) Stop(2, settings.error().text);
  platform::BlockStopSignals();  // before any thread: the signals are taken on one task below
  trustRootForBrowsers();
  const std::string siteFolder = shared::SlashJoin({*resourceDir, "dist"});
  StatusSite site(siteFolder, settings->pluginHost);
  std::unique_ptr<platform::Tray> tray =
      platform::NewTray("brevane-notifier", [](std::string_view line) { Log(line); });
  std::atomic<int> exitStatus{0};
  auto end = [&](int status, std::string_view why) {
    Log(why);
    exitStatus = status;
    tray->Quit();
  };
  std::thread([&] {
    const int signal = platform::WaitForStopSignal();
    end(0, signal == SIGINT ? "Quit (SIGINT)" : "Quit (SIGTERM)");
  }).detach();
  MenuReports reports;
  std::jthread watch, serve, menu;
  tray->Run([&] {
    auto icons = ReadIcons(siteFolder);
    if (!icons) return end(2, icons.error().text);
    watch = std::jthread([&, icons = std::move(*icons)](std::stop_token stop) {
      WatchConnection(stop, *tray, icons, connect);
    });
    serve = std::jthread([&] { end(2, site.Serve().text); });
    tray->AddMenuItem(
        "Status", "View status of components", [&] { reports.Post(MenuReports::kStatus); },
        /*iconActivates=*/true);
    tray->AddMenuItem("Quit", "Quit the systray application",
                      [&] { reports.Post(MenuReports::kQuit); });
    menu = std::jthread([&](std::stop_token stop) {
      while (auto report = reports.Next(stop)) {
        if (*report == MenuReports::kQuit) return end(0, "Quit");
        site.Open();
      }
    });
  });
  std::fflush(stderr);
  std::_Exit(exitStatus);
}
