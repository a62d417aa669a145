/*
 * Tells over its own xcb connection whether one window has lost its place on top, because another
 * window covers it or because the window manager dropped its keep-above state. The constructor
 * selects events on the root and the window, so later changes wake the descriptor. Events pass
 * through one filter that marks cached facts (the frame, the manager's abilities) as stale; the
 * next query refreshes them and asks the server for the current stacking. Waiting for those
 * replies can move new events into xcb's queue, where the descriptor no longer announces them, so
 * the queue must be checked after a query.
 */
#include "platform/x11/x11_stacking_watch.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace quillmoth::platform {

namespace {

// xcb allocates replies with malloc, so they must go back through free rather than delete.
template <class T>
struct Freed {
  void operator()(T* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, Freed<T>>;

class XcbStackingWatch final : public X11StackingWatch {
 public:
  XcbStackingWatch(xcb_connection_t* c, xcb_window_t root, xcb_window_t window) : c_(c), root_(root), window_(window) {
    const char* names[] = {"_NET_CLIENT_LIST_STACKING", "_NET_CLIENT_LIST", "_NET_SUPPORTED", "_NET_WM_STATE",
                           "_NET_WM_STATE_ABOVE", "_NET_SUPPORTING_WM_CHECK"};
    constexpr int kNames = 6;
    xcb_intern_atom_cookie_t cookies[kNames];
    // All requests go out before the first reply is awaited, so the six names cost about one round
    // trip instead of six. The order of `names` must match `slots` below; a failed reply leaves
    // its atom at XCB_ATOM_NONE.
    for (int i = 0; i < kNames; ++i)
      cookies[i] = xcb_intern_atom(c_, 0, static_cast<uint16_t>(std::strlen(names[i])), names[i]);
    xcb_atom_t* slots[] = {&stacking_, &client_list_, &supported_, &wm_state_, &state_above_, &wm_check_};
    for (int i = 0; i < kNames; ++i) {
      Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(c_, cookies[i], nullptr));
      if (r) *slots[i] = r->atom;
    }
    const uint32_t root_mask[] = {XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE};
    // Selected before read_supported runs, so a hint that changes after that reading still sends
    // an event. Substructure events on the root concern its direct children, which are the frames
    // and unframed windows that get stacked.
    xcb_change_window_attributes(c_, root_, XCB_CW_EVENT_MASK, root_mask);
    const uint32_t own_mask[] = {XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE};
    xcb_change_window_attributes(c_, window_, XCB_CW_EVENT_MASK, own_mask);
    read_supported();
  }
  ~XcbStackingWatch() override { xcb_disconnect(c_); }

  int fd() const override { return xcb_get_file_descriptor(c_); }
  bool connected() const override { return !xcb_connection_has_error(c_); }

  bool take_events() override {
    bool relevant = false;
    while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
      // consider stands first because it also updates cached state; with the operands swapped, the
      // first relevant event would keep the later ones from being examined.
      relevant = consider(e) || relevant;
      std::free(e);
    }
    return relevant;
  }

  bool events_waiting() override {
    bool relevant = false;
    // Takes only what xcb has already read from the socket while waiting for replies. Polling the
    // descriptor would not report these events, since their bytes have left it.
    while (xcb_generic_event_t* e = xcb_poll_for_queued_event(c_)) {
      relevant = consider(e) || relevant;
      std::free(e);
    }
    return relevant;
  }

  bool topmost_lost() override {
    if (xcb_connection_has_error(c_)) return false;
    if (supported_dirty_) read_supported();
    xcb_query_tree_cookie_t tree_c = xcb_query_tree(c_, root_);
    xcb_get_property_cookie_t state_c{};
    // Sent before the tree reply is awaited, so both share a round trip. The length counts 32-bit
    // units, here up to 64 atoms.
    if (keeps_above_) state_c = xcb_get_property(c_, 0, window_, wm_state_, XCB_ATOM_ATOM, 0, 64);
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c_, tree_c, nullptr));
    bool lost_above = false;
    if (keeps_above_) {
      Reply<xcb_get_property_reply_t> state(xcb_get_property_reply(c_, state_c, nullptr));
      lost_above = !state || !has_atom(state.get(), state_above_);
    }
    if (!tree) return lost_above;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int n = xcb_query_tree_children_length(tree.get());
    // The server lists children from bottom to top, so a greater index means nearer the viewer.
    // top_ is searched anew on the first call, after a reparent, or when the remembered window is
    // no longer a child of the root.
    int at = index_of(children, n, top_);
    if (at < 0) {
      top_ = find_top_level();
      at = index_of(children, n, top_);
    }
    if (at < 0) return lost_above;

    // Every window above ours, asked in one batch: state and geometry.
    struct Asked {
      xcb_get_window_attributes_cookie_t attrs;
      xcb_get_geometry_cookie_t geometry;
    };
    std::vector<Asked> asked;
    // With n = 5 and ours at index 2, windows 3 and 4 lie above: 5 - 2 - 1 = 2 entries.
    asked.reserve(static_cast<std::size_t>(n - at - 1));
    xcb_get_geometry_cookie_t own_c = xcb_get_geometry(c_, top_);
    for (int i = at + 1; i < n; ++i)
      asked.push_back({xcb_get_window_attributes(c_, children[i]), xcb_get_geometry(c_, children[i])});
    Reply<xcb_get_geometry_reply_t> own(xcb_get_geometry_reply(c_, own_c, nullptr));
    bool overlapped = false;
    for (const Asked& a : asked) {
      Reply<xcb_get_window_attributes_reply_t> attrs(xcb_get_window_attributes_reply(c_, a.attrs, nullptr));
      Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c_, a.geometry, nullptr));
      if (overlapped || !own || !attrs || !g) continue;  // replies are still read to keep the queue clean
      // Unmapped and input-only windows hide nothing. A window destroyed since the tree was read
      // has no replies and was already passed over.
      if (attrs->map_state != XCB_MAP_STATE_VIEWABLE || attrs->override_redirect ||
          attrs->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT)
        continue;
      overlapped = intersects(*own, *g);
    }
    return lost_above || overlapped;
  }

 private:
  // Decides whether one event may change what `topmost_lost` finds. Events that other
  // clients sent (the window manager's synthetic configure notices) move nothing.
  bool consider(const xcb_generic_event_t* e) {
    if (e->response_type == 0) return false;  // an error of a request whose window went away
    if (e->response_type & 0x80) return false;
    switch (e->response_type & 0x7f) {
      case XCB_DESTROY_NOTIFY:
        // The manager's check window is gone, so keeps_above_ must be read again before the next
        // answer relies on it.
        if (reinterpret_cast<const xcb_destroy_notify_event_t*>(e)->window == wm_window_) supported_dirty_ = true;
        return true;
      case XCB_CONFIGURE_NOTIFY:
      case XCB_MAP_NOTIFY:
      case XCB_UNMAP_NOTIFY:
      case XCB_CIRCULATE_NOTIFY:
      case XCB_GRAVITY_NOTIFY:
        return true;
      case XCB_REPARENT_NOTIFY: {
        auto* r = reinterpret_cast<const xcb_reparent_notify_event_t*>(e);
        // The window has another parent now, so the remembered top-level may be the wrong one.
        if (r->window == window_) top_ = XCB_WINDOW_NONE;
        return true;
      }
      case XCB_PROPERTY_NOTIFY: {
        auto* p = reinterpret_cast<const xcb_property_notify_event_t*>(e);
        if (p->window == root_) {
          if (p->atom == supported_ || p->atom == wm_check_) supported_dirty_ = true;
          return p->atom == stacking_ || p->atom == client_list_ || p->atom == supported_ || p->atom == wm_check_;
        }
        return p->window == window_ && p->atom == wm_state_;
      }
      default:
        return false;
    }
  }

  // Whether a running window manager keeps _NET_WM_STATE_ABOVE. A manager that ended
  // may leave its _NET_SUPPORTED behind; only one whose check window still names itself
  // counts (as the EWMH says).
  void read_supported() {
    supported_dirty_ = false;
    // Reset first, so that each early return leaves the state for "no manager", in which a missing
    // keep-above state is not a loss.
    keeps_above_ = false;
    wm_window_ = XCB_WINDOW_NONE;
    if (!supported_ || !state_above_ || !wm_check_) return;
    xcb_window_t check = window_property(root_, wm_check_);
    if (check == XCB_WINDOW_NONE || window_property(check, wm_check_) != check) return;
    wm_window_ = check;
    xcb_get_property_cookie_t c = xcb_get_property(c_, 0, root_, supported_, XCB_ATOM_ATOM, 0, 4096);
    Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(c_, c, nullptr));
    keeps_above_ = r && has_atom(r.get(), state_above_);
  }

  xcb_window_t window_property(xcb_window_t w, xcb_atom_t atom) {
    Reply<xcb_get_property_reply_t> r(
        xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, atom, XCB_ATOM_WINDOW, 0, 1), nullptr));
    if (!r || r->format != 32 || r->type != XCB_ATOM_WINDOW || xcb_get_property_value_length(r.get()) < 4)
      return XCB_WINDOW_NONE;
    return *static_cast<const xcb_window_t*>(xcb_get_property_value(r.get()));
  }

  static bool has_atom(const xcb_get_property_reply_t* r, xcb_atom_t atom) {
    if (r->format != 32 || r->type != XCB_ATOM_ATOM) return false;
    const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(r));
    // The length is in bytes and format 32 was checked above, so 4 bytes make one atom.
    const int count = xcb_get_property_value_length(r) / 4;
    for (int i = 0; i < count; ++i)
      if (atoms[i] == atom) return true;
    return false;
  }

  static int index_of(const xcb_window_t* list, int n, xcb_window_t w) {
    if (w == XCB_WINDOW_NONE) return -1;
    for (int i = 0; i < n; ++i)
      if (list[i] == w) return i;
    return -1;
  }

  // The child of the root that holds our window: the window manager's frame, or the
  // window itself without one.
  xcb_window_t find_top_level() {
    xcb_window_t w = window_;
    // Each level costs a round trip, and the bound ends the climb in any case. For a window inside
    // a container inside a frame, the third step finds the root as parent and returns the frame.
    for (int depth = 0; depth < 16; ++depth) {
      Reply<xcb_query_tree_reply_t> r(xcb_query_tree_reply(c_, xcb_query_tree(c_, w), nullptr));
      if (!r) return XCB_WINDOW_NONE;
      if (r->parent == root_) return w;
      if (r->parent == XCB_WINDOW_NONE) return XCB_WINDOW_NONE;
      w = r->parent;
    }
    return XCB_WINDOW_NONE;
  }

  // Both rectangles belong to children of the root and so share its coordinates; width and height
  // exclude the border, which is added on both sides. Edges that merely touch do not overlap.
  // 200x100 at (100,100) and 100x100 at (250,150) meet, since 250 < 300 and 150 < 200; moved to
  // (600,600) the second fails 600 < 300.
  static bool intersects(const xcb_get_geometry_reply_t& a, const xcb_get_geometry_reply_t& b) {
    const int ax = a.x, ay = a.y, aw = a.width + 2 * a.border_width, ah = a.height + 2 * a.border_width;
    const int bx = b.x, by = b.y, bw = b.width + 2 * b.border_width, bh = b.height + 2 * b.border_width;
    return ax < bx + bw && bx < ax + aw && ay < by + bh && by < ay + ah;
  }

  xcb_connection_t* c_;
  xcb_window_t root_;
  xcb_window_t window_;
  xcb_window_t top_ = XCB_WINDOW_NONE;
  xcb_atom_t stacking_ = XCB_ATOM_NONE, client_list_ = XCB_ATOM_NONE, supported_ = XCB_ATOM_NONE;
  xcb_atom_t wm_state_ = XCB_ATOM_NONE, state_above_ = XCB_ATOM_NONE, wm_check_ = XCB_ATOM_NONE;
  xcb_window_t wm_window_ = XCB_WINDOW_NONE;  // the running window manager's check window
  bool keeps_above_ = false;
  bool supported_dirty_ = false;
};

}  // namespace

std::unique_ptr<X11StackingWatch> open_x11_stacking_watch(std::uint32_t xid, const char* display) {
  int screen_no = 0;
  xcb_connection_t* c = xcb_connect(display, &screen_no);
  if (!c || xcb_connection_has_error(c)) {
    // A connection in the error state still has to be released with xcb_disconnect.
    if (c) xcb_disconnect(c);
    return nullptr;
  }
  // The root of the screen that holds the window.
  Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, xcb_get_geometry(c, xid), nullptr));
  // Without a geometry reply, for instance when `xid` names no window, there is nothing to watch
  // and the result is null as well.
  if (!g) {
    xcb_disconnect(c);
    return nullptr;
  }
  // From here the watch owns the connection and closes it in its destructor.
  return std::make_unique<XcbStackingWatch>(c, g->root, xid);
}

}  // namespace quillmoth::platform
