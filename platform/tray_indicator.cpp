// The tray on libayatana-appindicator. GTK is not thread-safe: every change is posted to GTK's
// main loop (g_idle_add keeps the order of the calls) and applied there. The indicator takes its
// image from a file, so each image is converted once into a PNG in a private temporary folder
// (GdkPixbuf reads ICO as well as PNG) and shown by its path.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <atomic>
#include <filesystem>
#include <map>

#include "platform/tray.h"

namespace platform {
namespace {

// Runs `fn` on GTK's main loop.
void post(std::function<void()> fn) {
  auto* task = new std::function<void()>(std::move(fn));
  g_idle_add(
      [](gpointer data) -> gboolean {
        std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(data));
        (*f)();
        return G_SOURCE_REMOVE;
      },
      task);
}

void activated(GtkMenuItem*, gpointer data) {
  const auto* onClick = static_cast<const Tray::Callback*>(data);
  if (*onClick) (*onClick)();
}

class IndicatorTray final : public Tray {
 public:
  IndicatorTray(std::string id, TrayLog log) : id_(std::move(id)), log_(std::move(log)) {
    if (char* dir = g_dir_make_tmp("brevane-tray-XXXXXX", nullptr)) {
      imageDir_ = dir;
      g_free(dir);
    }
  }

  ~IndicatorTray() override {
    if (indicator_) g_object_unref(indicator_);
    std::error_code ec;
    if (!imageDir_.empty()) std::filesystem::remove_all(imageDir_, ec);
  }

  void Run(Callback onReady) override {
    indicator_ = app_indicator_new(id_.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    menu_ = gtk_menu_new();
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    if (onReady) post(std::move(onReady));
    if (!quitting_.load()) gtk_main();
  }

  void AddMenuItem(std::string title, std::string tooltip, Callback onClick,
                   bool iconActivates) override {
    post([this, title = std::move(title), tooltip = std::move(tooltip),
          onClick = std::move(onClick), iconActivates]() mutable {
      GtkWidget* item = gtk_menu_item_new_with_label(title.c_str());
      gtk_widget_set_tooltip_text(item, tooltip.c_str());
      connect(item, std::move(onClick));
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
      gtk_widget_show(item);
      // The indicator's secondary activation (the icon's middle button) activates one item of
      // its menu, and only a visible one.
      if (iconActivates) app_indicator_set_secondary_activate_target(indicator_, item);
    });
  }

  void SetIcon(std::string_view name, std::string bytes) override {
    post([this, name = std::string(name), bytes = std::move(bytes)] {
      const std::string path = imageFile(name, bytes);
      if (!path.empty()) app_indicator_set_icon_full(indicator_, path.c_str(), name.c_str());
    });
  }

  void SetTooltip(std::string text) override {
    post([this, text = std::move(text)] { app_indicator_set_title(indicator_, text.c_str()); });
  }

  void Quit() override {
    if (quitting_.exchange(true)) return;
    post([] {
      if (gtk_main_level() > 0) gtk_main_quit();
    });
  }

 private:
  void connect(GtkWidget* item, Callback onClick) {
    callbacks_.push_back(std::make_unique<Callback>(std::move(onClick)));
    g_signal_connect(item, "activate", G_CALLBACK(activated), callbacks_.back().get());
  }

  // The PNG file of an image, written when its bytes are new. Empty when they do not load.
  std::string imageFile(const std::string& name, const std::string& bytes) {
    auto& known = images_[name];
    if (known.first == bytes) return known.second;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GError* error = nullptr;
    const bool loaded =
        gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(),
                                &error) &&
        gdk_pixbuf_loader_close(loader, &error);
    std::string path;
    if (GdkPixbuf* pixbuf = loaded ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr) {
      // A new file name for new bytes: hosts cache images by path.
      path = imageDir_ + "/" + std::to_string(++imageCount_) + ".png";
      if (!gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr)) path.clear();
    }
    if (path.empty() && log_) {
      log_("tray: image " + name + " not shown: " + (error ? error->message : "unreadable"));
    }
    if (error) g_error_free(error);
    if (!loaded) gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    if (!path.empty()) known = {bytes, path};
    return path;
  }

  const std::string id_;
  const TrayLog log_;
  std::atomic<bool> quitting_{false};
  // The rest belongs to GTK's task.
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::vector<std::unique_ptr<Callback>> callbacks_;
  std::string imageDir_;
  std::map<std::string, std::pair<std::string, std::string>> images_;  // name: bytes, file
  int imageCount_ = 0;
};

}  // namespace

std::unique_ptr<Tray> NewTray(const std::string& id, TrayLog log) {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((!display || !*display) && (!wayland || !*wayland)) return NewHeadlessTray(std::move(log));
  if (!gtk_init_check(nullptr, nullptr)) {
    if (log) log("tray: the display cannot be opened");
    return NewHeadlessTray(std::move(log));
  }
  return std::make_unique<IndicatorTray>(id, std::move(log));
}

}  // namespace platform
