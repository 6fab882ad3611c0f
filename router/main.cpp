// The router program: one optional command at a console, otherwise the service.
#include <fmt/format.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cert/cert.h"
#include "platform/signals.h"
#include "platform/systemd.h"
#include "router/logging/log.h"
#include "router/router.h"
#include "shared/folders.h"
#include "shared/settings.h"

namespace {

using command = std::function<kit::Status()>;

// The standard fatal line: local date and time, the text, exit status 1.
[[noreturn]] void fatal(std::string_view text) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s %.*s\n", stamp, static_cast<int>(text.size()), text.data());
  logging::RouterLog().Flush();  // records still queued for the file; _Exit would drop them
  std::_Exit(1);
}

void panicIfError(const kit::Status& st) {
  if (!st.ok()) fatal(st.error().text);
}

kit::Status showVersion() {
  std::fwrite(router::kVersion.data(), 1, router::kVersion.size(), stdout);
  std::fflush(stdout);
  return kit::Ok();
}

constexpr char kUsage[] =
    "usage: brevane [COMMAND]\n"
    "  (none)     run the router in the foreground until Ctrl+C (as the systemd unit: the "
    "service)\n"
    "  install    make the local certificate authority, trust its root, install the unit\n"
    "  uninstall  remove the unit, then the root and the certificate files\n"
    "  start      start the installed service\n"
    "  stop       stop the service and wait until it has stopped\n"
    "  restart    stop, then start the service\n"
    "  version    print the version\n";

command wrapCommand(std::vector<command> steps) {
  return [steps = std::move(steps)]() -> kit::Status {
    for (const auto& step : steps)
      if (auto st = step(); !st.ok()) return st;
    return kit::Ok();
  };
}

std::string executablePath() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) fatal(fmt::format("cannot find the executable: {}", ec.message()));
  return path.string();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::fputs(kUsage, stdout);
    // The file that BREVANE_SETTINGS names, else the installation's.
    std::printf("settings file: %s\n", shared::SettingsFile().c_str());
    return 0;
  }
  // Before any thread starts: SIGINT and SIGTERM are taken by the service manager's wait.
  platform::BlockStopSignals();
  // The router's threads mostly wait. With glibc's default of a heap per thread each one
  // keeps its own partly used pages resident; two heaps and the per-thread caches serve the
  // endpoint's I/O threads as well.
  mallopt(M_ARENA_MAX, 2);

  auto settings = shared::LoadSettings();
  if (!settings.ok()) fatal(settings.error().text);

  const std::string exe = executablePath();

  // The service runs with the data and log folders and the settings file of the install.
  auto environment = shared::FolderEnvironment();
  {
    std::error_code ec;
    const auto file = std::filesystem::absolute(shared::SettingsFile(), ec);
    environment.emplace_back("BREVANE_SETTINGS", ec ? shared::SettingsFile() : file.string());
  }

  platform::SystemdServiceManager manager(
      platform::ServiceDefinition{
          .name = "com.tarv.brevane",
          .displayName = "Tarv Brevane",
          .description = "Manages interactions between Tarv and locally installed components.",
          .executable = exe,
          .environment = std::move(environment),
      },
      settings->service);
  const bool interactive = manager.Interactive();
  // Under the service manager every relative path resolves beside the executable.
  if (!interactive) (void)chdir(std::filesystem::path(exe).parent_path().c_str());
  router::Router routerService("localhost:31237", *settings, interactive);

  const std::map<std::string, command, std::less<>> commands = {
      {"install", wrapCommand({[&] { return shared::EnsureStatusWrappingKey(); },
                               [&] { return cert::Authority::FromSettings(*settings).Install(); },
                               [&] { return manager.Install(); }})},
      {"uninstall",
       wrapCommand({[&] { return manager.Uninstall(); },
                    [&] { return cert::Authority::FromSettings(*settings).Uninstall(); }})},
      {"start", [&] { return manager.Start(); }},
      {"stop", [&] { return manager.Stop(); }},
      {"restart", [&] { return manager.Restart(); }},
      {"version", showVersion},
  };

  // A command on the command line is always run, also in service mode: the unit never
  // passes one, so one that arrives was meant.
  command operation = [&] { return manager.Run(routerService); };
  if (argc > 1) {
    auto it = commands.find(std::string_view(argv[1]));
    if (it == commands.end()) fatal(fmt::format("unknown command '{}'", argv[1]));
    operation = it->second;
  }
  panicIfError(operation());
  return 0;
}
