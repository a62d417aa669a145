// A pointer of mutter's own, driven over its remote-desktop interface on the session bus:
// what a user's mouse does in a Wayland session. XTest events sent to Xwayland stay inside
// Xwayland, so the compositor's own moves (a window drag) never see them.
#pragma once

#include <gio/gio.h>

#include <string>

namespace quillmoth::testing {

class CompositorPointer {
 public:
  CompositorPointer() {
    GError* err = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus_) {
      take(err);
      return;
    }
    GVariant* made = g_dbus_connection_call_sync(bus_, kService, "/org/gnome/Mutter/RemoteDesktop", kService,
                                                 "CreateSession", nullptr, G_VARIANT_TYPE("(o)"),
                                                 G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
    if (!made) {
      take(err);
      return;
    }
    const char* path = nullptr;
    g_variant_get(made, "(&o)", &path);
    session_ = path;
    g_variant_unref(made);
    if (!call("Start", nullptr)) return;
    // Into the top left corner, where the compositor stops it: from there its place is known.
    if (call("NotifyPointerMotionRelative", g_variant_new("(dd)", -100000.0, -100000.0))) ready_ = true;
  }
  ~CompositorPointer() {
    if (!session_.empty()) (void)call("Stop", nullptr);
    if (bus_) g_object_unref(bus_);
  }
  CompositorPointer(const CompositorPointer&) = delete;
  CompositorPointer& operator=(const CompositorPointer&) = delete;

  bool ready() const { return ready_; }
  const std::string& error() const { return error_; }

  // To a point of the screen (the compositor's logical pixels).
  bool move_to(int x, int y) {
    if (!call("NotifyPointerMotionRelative", g_variant_new("(dd)", double(x - x_), double(y - y_)))) return false;
    x_ = x;
    y_ = y;
    return true;
  }
  // The left button.
  bool button(bool pressed) {
    constexpr int kLeftButton = 0x110;  // BTN_LEFT
    return call("NotifyPointerButton", g_variant_new("(ib)", kLeftButton, pressed ? TRUE : FALSE));
  }

 private:
  static constexpr const char* kService = "org.gnome.Mutter.RemoteDesktop";

  bool call(const char* method, GVariant* args) {
    if (!bus_ || session_.empty()) return false;
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus_, kService, session_.c_str(),
                                                  "org.gnome.Mutter.RemoteDesktop.Session", method, args, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
    if (!reply) return take(err);
    g_variant_unref(reply);
    return true;
  }
  bool take(GError* err) {
    error_ = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    return false;
  }

  GDBusConnection* bus_ = nullptr;
  std::string session_;
  std::string error_;
  bool ready_ = false;
  int x_ = 0, y_ = 0;
};

}  // namespace quillmoth::testing
