/*
 * Implements the tray without a display: nothing is drawn, menu items are only logged and their
 * callbacks never run, and icon and tool-tip changes are logged only when they differ from the
 * last value. Run calls onReady on the caller's task, then blocks on a condition variable until
 * Quit sets quitting_. The flag is never cleared, so a Quit before Run makes Run return at once.
 */
#include <condition_variable>
#include <mutex>

#include "platform/tray.h"

namespace platform {
namespace {

// Keeps what a tray would show and logs each change; Run waits for Quit.
class HeadlessTray final : public Tray {
 public:
  explicit HeadlessTray(TrayLog log) : log_(std::move(log)) {}

  void Run(Callback onReady) override {
    log("tray: headless (no display)");
    if (onReady) onReady();
    std::unique_lock lock(mu_);
    quit_.wait(lock, [&] { return quitting_; });
  }

  void AddMenuItem(std::string title, std::string, Callback, bool) override {
    log("tray: menu item \"" + title + "\"");
  }

  void SetIcon(std::string_view name, std::string) override {
    {
      std::lock_guard lock(mu_);
      if (icon_ == name) return;
      icon_ = name;
    }
    // The line is logged after the lock is released, so the log callback never runs while mu_ is
    // held.
    log("tray: icon " + std::string(name));
  }

  void SetTooltip(std::string text) override {
    {
      std::lock_guard lock(mu_);
      if (tooltip_ == text) return;
      tooltip_ = text;
    }
    log(text.empty() ? "tray: tooltip cleared" : "tray: tooltip \"" + text + "\"");
  }

  void Quit() override {
    {
      std::lock_guard lock(mu_);
      quitting_ = true;
    }
    quit_.notify_all();
  }

 private:
  void log(const std::string& line) {
    if (log_) log_(line);
  }

  const TrayLog log_;
  std::mutex mu_;
  std::condition_variable quit_;
  bool quitting_ = false;  // guarded by mu_
  std::string icon_;       // guarded by mu_
  std::string tooltip_;    // guarded by mu_
};

}  // namespace

std::unique_ptr<Tray> NewHeadlessTray(TrayLog log) {
  return std::make_unique<HeadlessTray>(std::move(log));
}

}  // namespace platform
