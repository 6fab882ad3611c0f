// The notification-area icon of the user's desktop with its menu.
//
// On Linux: libayatana-appindicator (a StatusNotifier item, or an XEmbed tray icon where no
// StatusNotifier host runs) on GTK's main loop. Without a display the headless tray stands in:
// it has no icon and reports its state changes as log lines, so the program around it runs the
// same way on a server or in a test.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

// Run blocks the task that calls it; every other member may be called from any task, before or
// during Run, and takes effect on the tray's own task in the order of the calls. Click callbacks
// run on the tray's task: they must not block.
class Tray {
 public:
  using Callback = std::function<void()>;
  virtual ~Tray() = default;

  // Shows the icon and runs until Quit; `onReady` is called once, on the tray's task, when the
  // icon exists. When it returns, the tray has removed whatever it kept on disk. Call once.
  virtual void Run(Callback onReady) = 0;
  // Appends a menu item; `onClick` is called for each click on it. With `iconActivates`, a click
  // on the icon itself clicks this item too (the middle button: the left and right ones open the
  // menu).
  virtual void AddMenuItem(std::string title, std::string tooltip, Callback onClick,
                           bool iconActivates = false) = 0;
  // Shows the image in `bytes` (any format the image loader reads: ICO, PNG, ...). `name` names
  // the image in log lines.
  virtual void SetIcon(std::string_view name, std::string bytes) = 0;
  // The tool-tip text; empty clears it.
  virtual void SetTooltip(std::string text) = 0;
  // Ends Run. Idempotent; may come before Run, which then returns at once.
  virtual void Quit() = 0;
};

using TrayLog = std::function<void(std::string_view line)>;

// The desktop's tray when a display can be opened, else the headless tray; `log` receives the
// reason for falling back and, from the headless tray, every state change.
std::unique_ptr<Tray> NewTray(const std::string& id, TrayLog log);

// The tray without a display.
std::unique_ptr<Tray> NewHeadlessTray(TrayLog log);

}  // namespace platform
