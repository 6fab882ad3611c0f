#include "platform/tray_xembed.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cairo-xlib.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <string>

namespace platform::detail {
namespace {

// System Tray Protocol and XEmbed constants.
constexpr long kRequestDock = 0;
constexpr long kXEmbedVersion = 0;
constexpr long kXEmbedMapped = 1;
constexpr int kDefaultSize = 24;

class XEmbedIconX11 final : public XEmbedIcon {
 public:
  XEmbedIconX11(GdkDisplay* display, Handlers handlers)
      : display_(display), dpy_(GDK_DISPLAY_XDISPLAY(display)), handlers_(std::move(handlers)) {
    const int screen = DefaultScreen(dpy_);
    root_ = RootWindow(dpy_, screen);
    trayAtom_ = atom(("_NET_SYSTEM_TRAY_S" + std::to_string(screen)).c_str());
    opcodeAtom_ = atom("_NET_SYSTEM_TRAY_OPCODE");
    managerAtom_ = atom("MANAGER");

    XSetWindowAttributes attributes{};
    attributes.background_pixmap = ParentRelative;  // the tray's own background shows through
    attributes.event_mask =
        ExposureMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask;
    window_ = XCreateWindow(dpy_, root_, 0, 0, kDefaultSize, kDefaultSize, 0, CopyFromParent,
                            InputOutput, CopyFromParent, CWBackPixmap | CWEventMask, &attributes);
    XStoreName(dpy_, window_, "brevane-notifier");
    // The embedder sizes its socket from these (without them: one pixel).
    XSizeHints hints{};
    hints.flags = PMinSize | PBaseSize;
    hints.min_width = hints.min_height = hints.base_width = hints.base_height = kDefaultSize;
    XSetWMNormalHints(dpy_, window_, &hints);
    // Mapped as soon as the tray embeds it: the embedder maps the window, never this program.
    const long info[2] = {kXEmbedVersion, kXEmbedMapped};
    const Atom infoAtom = atom("_XEMBED_INFO");
    XChangeProperty(dpy_, window_, infoAtom, infoAtom, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(info), 2);
    // A tray manager that starts later announces itself on the root window.
    XWindowAttributes rootAttributes{};
    XGetWindowAttributes(dpy_, root_, &rootAttributes);
    XSelectInput(dpy_, root_, rootAttributes.your_event_mask | StructureNotifyMask);

    anchor_ = gdk_x11_window_foreign_new_for_display(display_, window_);
    gdk_window_add_filter(nullptr, &XEmbedIconX11::filter, this);
    dock();
  }

  ~XEmbedIconX11() override {
    gdk_window_remove_filter(nullptr, &XEmbedIconX11::filter, this);
    if (image_) g_object_unref(image_);
    if (anchor_) g_object_unref(anchor_);
    XDestroyWindow(dpy_, window_);
    XFlush(dpy_);
  }

  void SetImage(GdkPixbuf* image) override {
    if (image_) g_object_unref(image_);
    image_ = image ? GDK_PIXBUF(g_object_ref(image)) : nullptr;
    paint();
  }

 private:
  Atom atom(const char* name) { return XInternAtom(dpy_, name, False); }

  // Asks the current tray manager, if any, to embed the window.
  void dock() {
    XGrabServer(dpy_);  // the owner cannot change between the query and the watch
    manager_ = XGetSelectionOwner(dpy_, trayAtom_);
    if (manager_ != None) XSelectInput(dpy_, manager_, StructureNotifyMask);
    XUngrabServer(dpy_);
    if (manager_ == None) return;
    XEvent message{};
    message.xclient.type = ClientMessage;
    message.xclient.window = manager_;
    message.xclient.message_type = opcodeAtom_;
    message.xclient.format = 32;
    message.xclient.data.l[0] = CurrentTime;
    message.xclient.data.l[1] = kRequestDock;
    message.xclient.data.l[2] = static_cast<long>(window_);
    XSendEvent(dpy_, manager_, False, NoEventMask, &message);
    XFlush(dpy_);
  }

  void paint() {
    if (!image_ || width_ <= 0 || height_ <= 0) return;
    XClearWindow(dpy_, window_);
    const int side = std::min(width_, height_);
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(image_, side, side, GDK_INTERP_BILINEAR);
    if (!scaled) return;
    Visual* visual = DefaultVisual(dpy_, DefaultScreen(dpy_));
    cairo_surface_t* surface = cairo_xlib_surface_create(dpy_, window_, visual, width_, height_);
    cairo_t* cr = cairo_create(surface);
    gdk_cairo_set_source_pixbuf(cr, scaled, (width_ - side) / 2.0, (height_ - side) / 2.0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    g_object_unref(scaled);
    XFlush(dpy_);
  }

  // Clicks count when the button is released: the press's implicit pointer grab is over then,
  // and the menu can take the pointer and keyboard for itself.
  void click(const XButtonEvent& button) {
    if (button.type != ButtonRelease) return;
    if (button.button == Button2) {
      if (handlers_.activate) handlers_.activate();
      return;
    }
    if (button.button != Button1 && button.button != Button3) return;
    // The menu's popup wants the click that opens it, as GDK would give it.
    GdkEvent* trigger = gdk_event_new(GDK_BUTTON_RELEASE);
    trigger->button.window = GDK_WINDOW(g_object_ref(anchor_));
    trigger->button.time = static_cast<guint32>(button.time);
    trigger->button.x = button.x;
    trigger->button.y = button.y;
    trigger->button.x_root = button.x_root;
    trigger->button.y_root = button.y_root;
    trigger->button.button = button.button;
    gdk_event_set_device(trigger, gdk_seat_get_pointer(gdk_display_get_default_seat(display_)));
    if (handlers_.menu) handlers_.menu(anchor_, trigger);
    gdk_event_free(trigger);
  }

  static GdkFilterReturn filter(GdkXEvent* raw, GdkEvent*, gpointer data) {
    auto* self = static_cast<XEmbedIconX11*>(data);
    const XEvent& event = *static_cast<XEvent*>(raw);
    if (event.xany.window == self->window_) {
      switch (event.type) {
        case Expose:
          if (event.xexpose.count == 0) self->paint();
          break;
        case ConfigureNotify:
          self->width_ = event.xconfigure.width;
          self->height_ = event.xconfigure.height;
          self->paint();
          break;
        case ButtonPress:
        case ButtonRelease:
          self->click(event.xbutton);
          break;
        default:
          break;
      }
      return GDK_FILTER_REMOVE;  // a window GTK does not manage: the icon's events are its own
    }
    if (event.type == ClientMessage && event.xclient.window == self->root_ &&
        event.xclient.message_type == self->managerAtom_ &&
        static_cast<Atom>(event.xclient.data.l[1]) == self->trayAtom_) {
      self->dock();  // a new tray manager
    } else if (event.type == DestroyNotify && self->manager_ != None &&
               event.xdestroywindow.window == self->manager_) {
      self->manager_ = None;  // the tray is gone; wait for the next one
    }
    return GDK_FILTER_CONTINUE;
  }

  GdkDisplay* display_;
  Display* dpy_;
  Handlers handlers_;
  Window root_ = None;
  Window window_ = None;
  Window manager_ = None;
  Atom trayAtom_ = None, opcodeAtom_ = None, managerAtom_ = None;
  GdkWindow* anchor_ = nullptr;  // the window as GDK sees it, for placing the menu
  GdkPixbuf* image_ = nullptr;
  int width_ = kDefaultSize, height_ = kDefaultSize;
};

}  // namespace

std::unique_ptr<XEmbedIcon> XEmbedIcon::Create(Handlers handlers) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return nullptr;
  return std::make_unique<XEmbedIconX11>(display, std::move(handlers));
}

}  // namespace platform::detail
