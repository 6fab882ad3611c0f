// The tray on libayatana-appindicator. GTK is not thread-safe: every change is posted to GTK's
// main loop (g_idle_add keeps the order of the calls) and applied there.
//
// Where a StatusNotifier host runs, the indicator shows the icon, and the host reads each image
// from a file: each image is converted once into a PNG in a private temporary folder (GdkPixbuf
// reads ICO as well as PNG), shown by its path, and the folder is removed when Run returns.
//
// Without a host the indicator falls back to an XEmbed icon (GtkStatusIcon). Its own fallback
// reads the middle click's position from the icon as if it were a widget, which it is not: the
// click then works in some starts only, and GTK logs a critical warning each time; and the
// GtkStatusIcon itself makes GDK log one at each start (tray_xembed.h). So the indicator here
// is a subclass whose fallback is an XEmbed icon of our own: a left or right click opens the
// menu, a middle click activates the item chosen for the icon. The indicator still wants a
// GtkStatusIcon from its fallback, to hand back when a host appears: it gets one that is never
// shown.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <atomic>
#include <filesystem>
#include <map>

#include "platform/tray.h"
#include "platform/tray_xembed.h"

G_GNUC_BEGIN_IGNORE_DEPRECATIONS  // GtkStatusIcon: the indicator's fallback type

    namespace platform {
  namespace {

  class IndicatorTray;

  // The indicator subclass: AppIndicator with our fallback icon.
  struct BrevaneIndicator {
    AppIndicator parent;
  };
  struct BrevaneIndicatorClass {
    AppIndicatorClass parent;
  };

  constexpr char kTrayKey[] = "brevane-tray";

  GtkStatusIcon* fallbackIcon(AppIndicator* indicator);
  void unfallbackIcon(AppIndicator* indicator, GtkStatusIcon* icon);

  G_DEFINE_TYPE(BrevaneIndicator, brevane_indicator, APP_INDICATOR_TYPE)

  void brevane_indicator_class_init(BrevaneIndicatorClass* klass) {
    APP_INDICATOR_CLASS(klass)->fallback = fallbackIcon;
    APP_INDICATOR_CLASS(klass)->unfallback = unfallbackIcon;
  }

  void brevane_indicator_init(BrevaneIndicator*) {}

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
      if (indicator_) {
        g_object_set_data(G_OBJECT(indicator_), kTrayKey, nullptr);
        g_object_unref(indicator_);
      }
      xembed_.reset();
      for (auto& [name, image] : images_) {
        if (image.pixbuf) g_object_unref(image.pixbuf);
      }
      removeImages();
    }

    void Run(Callback onReady) override {
      indicator_ = APP_INDICATOR(g_object_new(brevane_indicator_get_type(), "id", id_.c_str(),
                                              "category", "ApplicationStatus", nullptr));
      g_object_set_data(G_OBJECT(indicator_), kTrayKey, this);
      g_signal_connect(indicator_, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                       G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer self) {
                         static_cast<IndicatorTray*>(self)->hostChanged(connected);
                       }),
                       this);
      menu_ = gtk_menu_new();
      app_indicator_set_menu(indicator_, GTK_MENU(menu_));
      app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
      if (onReady) post(std::move(onReady));
      if (!quitting_.load()) gtk_main();
      removeImages();  // the loop is over: nobody shows them any more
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
        // The host's secondary activation (the icon's middle button) activates this item.
        if (iconActivates) {
          app_indicator_set_secondary_activate_target(indicator_, item);
          iconItem_ = item;
        }
      });
    }

    void SetIcon(std::string_view name, std::string bytes) override {
      post([this, name = std::string(name), bytes = std::move(bytes)] {
        const Image* image = imageOf(name, bytes);
        if (!image) return;
        current_ = image;
        currentName_ = name;
        if (hosted_) app_indicator_set_icon_full(indicator_, image->path.c_str(), name.c_str());
        if (xembed_) xembed_->SetImage(image->pixbuf);
      });
    }

    void SetTooltip(std::string text) override {
      post([this, text = std::move(text)] {
        title_ = text;
        if (hosted_) app_indicator_set_title(indicator_, title_.c_str());
      });
    }

    void Quit() override {
      if (quitting_.exchange(true)) return;
      post([] {
        if (gtk_main_level() > 0) gtk_main_quit();
      });
    }

    // The XEmbed icon in place of the indicator, and the token the indicator keeps for it (on
    // GTK's task).
    GtkStatusIcon* startFallback() {
      xembed_ = detail::XEmbedIcon::Create({
          .menu =
              [this](GdkWindow* anchor, const GdkEvent* click) {
                const GdkRectangle icon{0, 0, gdk_window_get_width(anchor),
                                        gdk_window_get_height(anchor)};
                gtk_menu_popup_at_rect(GTK_MENU(menu_), anchor, &icon, GDK_GRAVITY_SOUTH_WEST,
                                       GDK_GRAVITY_NORTH_WEST, click);
              },
          .activate = [this] { activateIconItem(); },
      });
      if (xembed_ && current_) xembed_->SetImage(current_->pixbuf);
      return GTK_STATUS_ICON(g_object_new(GTK_TYPE_STATUS_ICON, "visible", FALSE, nullptr));
    }

    void endFallback() { xembed_.reset(); }

    // A StatusNotifier host took the indicator, or let it go. Only while one has it does the
    // indicator take changes: without one it announces them on a bus path it does not have yet,
    // and GIO logs a critical warning for each.
    void hostChanged(bool connected) {
      hosted_ = connected;
      if (!hosted_) return;
      if (current_) {
        app_indicator_set_icon_full(indicator_, current_->path.c_str(), currentName_.c_str());
      }
      app_indicator_set_title(indicator_, title_.c_str());
    }

   private:
    struct Image {
      std::string bytes;
      std::string path;             // the PNG that the indicator names
      GdkPixbuf* pixbuf = nullptr;  // what the XEmbed icon shows
    };

    void connect(GtkWidget* item, Callback onClick) {
      callbacks_.push_back(std::make_unique<Callback>(std::move(onClick)));
      g_signal_connect(item, "activate", G_CALLBACK(activated), callbacks_.back().get());
    }

    void activateIconItem() {
      if (iconItem_ && gtk_widget_get_visible(iconItem_) && gtk_widget_is_sensitive(iconItem_)) {
        gtk_menu_item_activate(GTK_MENU_ITEM(iconItem_));
      }
    }

    // The image of these bytes, its PNG written when they are new. Null when they do not load.
    const Image* imageOf(const std::string& name, const std::string& bytes) {
      Image& known = images_[name];
      if (known.pixbuf && known.bytes == bytes) return &known;
      GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
      GError* error = nullptr;
      const bool loaded =
          gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()),
                                  bytes.size(), &error) &&
          gdk_pixbuf_loader_close(loader, &error);
      GdkPixbuf* pixbuf = loaded ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
      std::string path;
      if (pixbuf) {
        // A new file name for new bytes: hosts cache images by path.
        path = imageDir_ + "/" + std::to_string(++imageCount_) + ".png";
        if (!gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr)) path.clear();
      }
      if (path.empty() && log_) {
        log_("tray: image " + name + " not shown: " + (error ? error->message : "unreadable"));
      }
      if (error) g_error_free(error);
      if (!loaded) gdk_pixbuf_loader_close(loader, nullptr);
      const Image* result = nullptr;
      if (!path.empty()) {
        if (known.pixbuf) g_object_unref(known.pixbuf);
        known = {bytes, path, GDK_PIXBUF(g_object_ref(pixbuf))};
        result = &known;
      }
      g_object_unref(loader);
      return result;
    }

    void removeImages() {
      std::error_code ec;
      if (!imageDir_.empty()) std::filesystem::remove_all(imageDir_, ec);
    }

    const std::string id_;
    const TrayLog log_;
    std::atomic<bool> quitting_{false};
    // The rest belongs to GTK's task.
    AppIndicator* indicator_ = nullptr;
    GtkWidget* menu_ = nullptr;
    GtkWidget* iconItem_ = nullptr;
    std::unique_ptr<detail::XEmbedIcon> xembed_;  // while it stands in for the indicator
    std::vector<std::unique_ptr<Callback>> callbacks_;
    std::string imageDir_;
    std::map<std::string, Image> images_;  // by name
    const Image* current_ = nullptr;
    std::string currentName_, title_;
    bool hosted_ = false;  // a StatusNotifier host shows the indicator
    int imageCount_ = 0;
  };

  IndicatorTray* trayOf(AppIndicator* indicator) {
    return static_cast<IndicatorTray*>(g_object_get_data(G_OBJECT(indicator), kTrayKey));
  }

  GtkStatusIcon* fallbackIcon(AppIndicator* indicator) {
    if (IndicatorTray* tray = trayOf(indicator)) return tray->startFallback();
    return GTK_STATUS_ICON(g_object_new(GTK_TYPE_STATUS_ICON, "visible", FALSE, nullptr));
  }

  void unfallbackIcon(AppIndicator* indicator, GtkStatusIcon* token) {
    if (IndicatorTray* tray = trayOf(indicator)) tray->endFallback();
    g_object_unref(token);
  }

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

G_GNUC_END_IGNORE_DEPRECATIONS
