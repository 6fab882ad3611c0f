// An icon in the XEmbed system tray (the freedesktop System Tray Protocol) of GTK's X11 display:
// the tray's stand-in where no StatusNotifier host runs. For tray_indicator.cpp alone.
//
// The icon is a plain X window that the tray manager embeds, painted and clicked through a
// filter on GDK's event stream. GtkStatusIcon, the usual stand-in, embeds a GtkPlug instead,
// and GTK's configure bookkeeping for that window miscounts when the tray resizes it: GDK logs
// "gdk_window_thaw_toplevel_updates: assertion ... failed" at each start. A window that GTK does
// not manage has no such bookkeeping.
//
// All members run on GTK's task. Docks again when a tray manager (re)appears.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdk.h>

#include <cstdint>
#include <functional>
#include <memory>

namespace platform::detail {

class XEmbedIcon {
 public:
  struct Handlers {
    // A left or right click: `anchor` is the icon's window, `trigger` the click.
    std::function<void(GdkWindow* anchor, const GdkEvent* trigger)> menu;
    // A middle click.
    std::function<void()> activate;
  };

  // Null when the display is not an X11 display.
  static std::unique_ptr<XEmbedIcon> Create(Handlers handlers);
  virtual ~XEmbedIcon() = default;

  // Shows `image` (scaled to the tray's size); the icon keeps its own reference.
  virtual void SetImage(GdkPixbuf* image) = 0;
};

}  // namespace platform::detail
