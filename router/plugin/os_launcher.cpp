/*
 * Adapts the platform process launcher to the life cycle's Launcher interface. Run starts the
 * plugin with runPlugin and wraps the platform process in an osProcess, passing the exit signal
 * through. Kill unwraps that same process to call killPlugin.
 */
#include "router/plugin/os_launcher.h"

#include <fmt/format.h>

#include "router/plugin/launcher.h"

namespace plugin {
namespace {

class osProcess final : public Process {
 public:
  explicit osProcess(std::shared_ptr<platform::Process> p) : p_(std::move(p)) {}
  // The description is the process id, e.g. "pid 4242".
  std::string Describe() const override { return fmt::format("pid {}", p_->Pid()); }
  const std::shared_ptr<platform::Process>& get() const { return p_; }

 private:
  const std::shared_ptr<platform::Process> p_;
};

class osLauncher final : public Launcher {
 public:
  kit::Result<Launched> Run(const Config& config, std::vector<std::string> env,
                            const LogPtr& logger) override {
    auto launch = runPlugin(config, std::move(env), logger);
    if (!launch.ok()) return std::move(launch).error();
    return Launched{std::make_shared<osProcess>(launch->process), launch->exited};
  }

  void Kill(const std::shared_ptr<Process>& process, const ExitSignal& exited,
            std::chrono::milliseconds timeout, const LogPtr& logger) override {
    // The process must be one this launcher's Run returned, since the cast assumes osProcess; the
    // exit signal and logger are dereferenced, so neither may be null.
    killPlugin(static_cast<const osProcess&>(*process).get(), *exited, timeout, *logger);
  }
};

}  // namespace

std::unique_ptr<Launcher> NewProcessLauncher() {
  return std::make_unique<osLauncher>();
}

}  // namespace plugin
