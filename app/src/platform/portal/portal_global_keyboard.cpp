#include "platform/portal/portal_global_keyboard.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/util/log.h"
#include "platform/portal/portal_bus.h"
#include "platform/portal/portal_kde_shortcuts.h"
#include "platform/portal/portal_keys.h"

namespace quillmoth::platform::portal {

namespace {

// Where a key is assigned to a hotkey the desktop took without one.
std::string unassigned_text(const std::vector<std::string>& assigned) {
  std::string text = kBindingUnassigned;
  text.append("：请在“系统设置 → 快捷键”的“").append(kShortcutsComponent).append("”中为“语音输入”分配按键");
  for (std::size_t i = 0; i < assigned.size(); ++i) text += (i == 0 ? "（已分配：" : "、") + assigned[i];
  if (!assigned.empty()) text += "）";
  return text;
}

// The desktop's name of a hotkey's key, or ours where it has none it can show: KDE 5.27
// describes a lone modifier key as a stray character and "?".
std::string readable_trigger(const std::string& described, const SwallowedChord& chord, const std::string& trigger) {
  const bool garbled = described.find('?') != std::string::npos || described.find("\xEF\xBF\xBD") != std::string::npos;
  return garbled ? unnamed_key_label(chord, trigger) : described;
}

// The shortcuts a desktop reports (BindShortcuts' answer, ShortcutsChanged): each id with
// the user-readable trigger it was given, empty when none.
std::vector<std::pair<std::string, std::string>> reported_shortcuts(GVariant* list) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!list || !g_variant_is_of_type(list, G_VARIANT_TYPE("a(sa{sv})"))) return out;
  GVariantIter iter;
  g_variant_iter_init(&iter, list);
  const gchar* id = nullptr;
  GVariant* info = nullptr;
  while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &info))
    out.emplace_back(id, string_member(Variant(info), "trigger_description"));
  return out;
}

class PortalGlobalKeyboard final : public GlobalKeyboard {
 public:
  PortalGlobalKeyboard(std::unique_ptr<GlobalKeyboard> capture, LayoutLookup layout, KeyWitness witness)
      : capture_(std::move(capture)), layout_(std::move(layout)), witness_(std::move(witness)) {}
  ~PortalGlobalKeyboard() override { stop(); }

  Status start(KeyObserver on_key) override {
    if (thread_.running()) return fail("the key observer is already running");
    on_key_ = std::move(on_key);
    if (auto s = thread_.start("qm-voice-keys", [this] { return open(); }); !s) {
      log::write(log::Level::warn, "quillmoth_voice", "no global shortcuts portal", {{"err", s.error()}});
      return fail(kWaylandHotkeysUnavailable);
    }
    if (capture_) {
      capture_->set_quiet(true);
      auto s = capture_->start([this](const ObservedKey& k) {
        if (capturing_) report({k});
      });
      if (!s) {
        log::write(log::Level::warn, "quillmoth_voice", "no keyboard for hotkey capture", {{"err", s.error()}});
        capture_.reset();
      }
    }
    return {};
  }

  void stop() override {
    if (capture_) capture_->stop();
    thread_.stop();
    std::lock_guard lock(mutex_);
    session_.clear();
    bound_.clear();
    triggers_.clear();
    active_.clear();
    sided_.clear();
  }

  void set_swallowed_chords(std::vector<SwallowedChord>) override {}
  void set_exclusive(bool on) override {
    capturing_ = on;
    if (!capture_) return;
    capture_->set_quiet(!on);
    capture_->set_exclusive(on);
  }
  void set_quiet(bool on) override { quiet_ = on; }

  void bind_hotkeys(std::vector<SwallowedChord> chords) override {
    {
      std::lock_guard lock(mutex_);
      wanted_ = std::move(chords);
    }
    thread_.post([this] { rebind(); });
  }

  std::optional<HotkeyBindingAnswer> binding_answer() const override {
    std::lock_guard lock(mutex_);
    return answer_;
  }

  Status configure_hotkeys() override {
    std::string session;
    {
      std::lock_guard lock(mutex_);
      if (version_ < 2) return fail("这个桌面没有设置快捷键的对话框");
      session = session_;
    }
    if (session.empty()) return fail("语音快捷键还没有交给桌面");
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    auto r = thread_.call_from_any_thread(kShortcutsInterface, "ConfigureShortcuts",
                                          g_variant_new("(osa{sv})", session.c_str(), "", &options));
    if (!r) return fail(r.error().with_context("桌面未能打开快捷键设置："));
    return {};
  }

  std::string_view kind() const override { return "GlobalShortcuts portal"; }

 private:
  // On the thread from here on.
  Status open() {
    auto version = thread_.version(kShortcutsInterface);
    if (!version) return fail(version.error());
    {
      std::lock_guard lock(mutex_);
      version_ = *version;
    }
    log::info("quillmoth_voice", "global shortcuts portal found", {{"version", std::to_string(*version)}});
    thread_.subscribe(kShortcutsInterface, "Activated", [this](GVariant* p) { on_shortcut(p, true); });
    thread_.subscribe(kShortcutsInterface, "Deactivated", [this](GVariant* p) { on_shortcut(p, false); });
    thread_.subscribe(kShortcutsInterface, "ShortcutsChanged", [this](GVariant* p) { on_changed(p); });
    // Not here: the desktop may wait for the user, and start() must not.
    thread_.post([this] { rebind(); });
    return {};
  }

  // Binds what is wanted in a new session (a session binds once); a change that comes
  // while the desktop is still asking the user is taken up when it has answered.
  void rebind() {
    if (binding_) {
      again_ = true;
      return;
    }
    binding_ = true;
    do {
      again_ = false;
      bind_wanted();
    } while (again_ && !thread_.stopping());
    binding_ = false;
  }

  void bind_wanted() {
    if (thread_.stopping()) return;
    std::vector<SwallowedChord> wanted;
    std::string old_session;
    {
      std::lock_guard lock(mutex_);
      if (wanted_ == bound_ && (!session_.empty() || wanted_.empty())) return;
      wanted = wanted_;
      old_session = std::exchange(session_, {});
      bound_.clear();
      triggers_.clear();
      active_.clear();
      sided_.clear();
      confirmed_ = false;
      answer_ = wanted.empty() ? std::nullopt : std::optional(HotkeyBindingAnswer{HotkeyBindingAnswer::State::pending, kBindingPending, {}});
    }
    thread_.close_session(old_session);
    if (wanted.empty()) return;
    // The layout of the moment: one the user switched to since is taken up at the next binding.
    std::vector<std::string> triggers;
    for (const auto& chord : wanted) triggers.push_back(shortcut_trigger(chord, layout_));

    auto created = thread_.request(kShortcutsInterface, "CreateSession", [&](const char* token) {
      GVariantBuilder options;
      g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token));
      g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(kShortcutsComponent));
      // KDE 5.27 registers a session's shortcuts with kglobalaccel from these, not from
      // BindShortcuts (an earlier form of the interface); other desktops pass it over.
      g_variant_builder_add(&options, "{sv}", "shortcuts", shortcut_list(wanted, triggers));
      return g_variant_new("(a{sv})", &options);
    });
    if (!created || created->code != 0) {
      settle(HotkeyBindingAnswer::State::refused, created ? answer_text(created->code) : kBindingFailed,
             created ? std::string() : created.error().text(), !created && no_backend(created.error().text()));
      return;
    }
    const std::string session = string_member(created->results, "session_handle");

    auto bound = thread_.request(kShortcutsInterface, "BindShortcuts", [&](const char* token) {
      return bind_arguments(session, wanted, triggers, token);
    });
    if (!bound || bound->code != 0) {
      thread_.close_session(session);
      settle(HotkeyBindingAnswer::State::refused, bound ? answer_text(bound->code) : kBindingFailed,
             bound ? std::string() : bound.error().text());
      return;
    }
    {
      std::lock_guard lock(mutex_);
      session_ = session;
      bound_ = wanted;
      triggers_ = triggers;
    }
    Variant listed;
    if (bound->results)
      listed = Variant(g_variant_lookup_value(bound->results.get(), "shortcuts", G_VARIANT_TYPE("a(sa{sv})")));
    take_reported(reported_shortcuts(listed.get()));
  }

  // The hotkeys as the portal takes them: a(sa{sv}), floating.
  static GVariant* shortcut_list(const std::vector<SwallowedChord>& wanted, const std::vector<std::string>& triggers) {
    GVariantBuilder shortcuts;
    g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      GVariantBuilder info;
      g_variant_builder_init(&info, G_VARIANT_TYPE_VARDICT);
      std::string description = wanted.size() == 1 ? "语音输入" : "语音输入 " + std::to_string(i + 1);
      g_variant_builder_add(&info, "{sv}", "description", g_variant_new_string(description.c_str()));
      if (!triggers[i].empty())
        g_variant_builder_add(&info, "{sv}", "preferred_trigger", g_variant_new_string(triggers[i].c_str()));
      g_variant_builder_add(&shortcuts, "(s@a{sv})", shortcut_id(wanted[i]).c_str(), g_variant_builder_end(&info));
    }
    return g_variant_builder_end(&shortcuts);
  }

  static GVariant* bind_arguments(const std::string& session, const std::vector<SwallowedChord>& wanted,
                                  const std::vector<std::string>& triggers, const char* token) {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token));
    return g_variant_new("(o@a(sa{sv})sa{sv})", session.c_str(), shortcut_list(wanted, triggers), "", &options);
  }

  // What the desktop says the bound hotkeys have: bound when each has a key (or one was
  // seen activated), unassigned otherwise.
  void take_reported(const std::vector<std::pair<std::string, std::string>>& reported) {
    // Which hotkeys the desktop holds without their side, asked before the lock: the
    // desktop's daemon may take its time.
    std::vector<SwallowedChord> bound;
    {
      std::lock_guard lock(mutex_);
      bound = bound_;
    }
    std::vector<bool> sideless;
    for (const auto& chord : bound) sideless.push_back(bound_without_side(chord));
    const bool sides_seen = std::find(sideless.begin(), sideless.end(), true) != sideless.end() &&
                            kwin_passes_modifiers_to_x11();
    std::vector<std::string> triggers;
    bool all = true;
    {
      std::lock_guard lock(mutex_);
      reported_ = reported;
      for (std::size_t i = 0; i < bound_.size(); ++i) {
        const std::string id = shortcut_id(bound_[i]);
        auto it = std::find_if(reported.begin(), reported.end(), [&](const auto& r) { return r.first == id; });
        if (it == reported.end() || it->second.empty()) {
          all = false;
        } else if (sideless[i]) {
          std::string label = unnamed_key_label(bound_[i], triggers_[i], true);
          triggers.push_back(sides_seen ? label : label + unseen_side_advice(bound_[i]));
        } else {
          triggers.push_back(readable_trigger(it->second, bound_[i], triggers_[i]));
        }
      }
      all = all || confirmed_;
    }
    if (!all) {
      settle(HotkeyBindingAnswer::State::unassigned, unassigned_text(triggers), "");
      return;
    }
    std::string text = kBindingBound;
    for (std::size_t i = 0; i < triggers.size(); ++i) text += (i == 0 ? "：" : "、") + triggers[i];
    settle(HotkeyBindingAnswer::State::bound, text, "");
  }

  void on_changed(GVariant* parameters) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oa(sa{sv}))"))) return;
    const gchar* session = nullptr;
    GVariant* list = nullptr;
    g_variant_get(parameters, "(&o@a(sa{sv}))", &session, &list);
    Variant owned(list);
    {
      std::lock_guard lock(mutex_);
      if (session_.empty() || session_ != session) return;
    }
    take_reported(reported_shortcuts(owned.get()));
  }

  static const char* answer_text(std::uint32_t code) { return code == 1 ? kBindingCancelled : kBindingFailed; }

  // The portal offers the interface, yet no desktop backend implements it (GNOME before
  // 48 beside another desktop's portal): the request fails with D-Bus's unknown interface.
  static bool no_backend(std::string_view error) {
    return error.find("impl.portal.GlobalShortcuts") != std::string_view::npos ||
           error.find("UnknownInterface") != std::string_view::npos ||
           error.find("No such interface") != std::string_view::npos;
  }

  void settle(HotkeyBindingAnswer::State state, std::string text, const std::string& cause,
              bool no_service = false) {
    if (!cause.empty()) text += "：" + cause;
    log::write(state == HotkeyBindingAnswer::State::bound ? log::Level::info : log::Level::warn, "quillmoth_voice",
               "global shortcuts portal answered", {{"answer", text}});
    std::lock_guard lock(mutex_);
    const bool refused = state == HotkeyBindingAnswer::State::refused;
    answer_ = HotkeyBindingAnswer{state, std::move(text), refused ? kWaylandHotkeysUnavailable : "",
                                  !refused && version_ >= 2, refused && no_service};
  }

  void on_shortcut(GVariant* parameters, bool pressed) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) return;
    const gchar* session = nullptr;
    const gchar* id = nullptr;
    guint64 timestamp = 0;
    GVariant* options = nullptr;
    g_variant_get(parameters, "(&o&st@a{sv})", &session, &id, &timestamp, &options);
    g_variant_unref(options);
    std::vector<ObservedKey> keys;
    bool first = false;
    std::size_t index = 0;
    std::optional<SwallowedChord> pressed_chord;
    std::optional<SwallowedChord> released_alone;  // a lone key whose side was checked
    {
      std::lock_guard lock(mutex_);
      if (session_ != session) return;
      for (; index < bound_.size() && shortcut_id(bound_[index]) != id; ++index) {
      }
      if (index == bound_.size()) return;
      first = !std::exchange(confirmed_, true);
      // A press seen while quiet is not reported, nor is its release.
      if (pressed) {
        if (!quiet_ && !active_.contains(index)) pressed_chord = bound_[index];
      } else if (active_.erase(index) != 0) {
        keys = hotkey_release(bound_[index]);
        if (sided_.erase(index) != 0 && alone(bound_[index])) released_alone = bound_[index];
      }
    }
    // The bindings change on this thread only: the index still names the chord.
    const bool sideless = pressed_chord && bound_without_side(*pressed_chord);
    if (pressed_chord && (!sideless || fired_by_chosen_key(*pressed_chord))) {
      std::lock_guard lock(mutex_);
      if (active_.insert(index).second) keys = hotkey_press(*pressed_chord);
      if (sideless) sided_.insert(index);
    }
    // The desktop ends a lone modifier key's hotkey when another key joins it (Tab in
    // Alt+Tab), the key still held: a chord the user did not choose for the microphone.
    if (released_alone && !witness_.released(released_alone->vk)) {
      log::info("quillmoth_voice", "hotkey ended by a chord: its recording is dropped",
                {{"id", shortcut_id(*released_alone)}});
      keys = hotkey_cancel(*released_alone);
    }
    report(keys);
    // What the answer says of such a key follows KWin's settings, which the user may just
    // have changed.
    if (sideless && answer_state() == HotkeyBindingAnswer::State::bound) take_reported(reported_copy());
    // The desktop delivers the hotkey: whatever its answer said, a key is assigned.
    if (first && answer_state() == HotkeyBindingAnswer::State::unassigned) take_reported(reported_copy());
  }

  // Whether the desktop holds the chord's key, a Ctrl, Alt or Shift key of one side, as
  // the modifier, which the other side fires too (kglobalaccel keeps Qt's keys, which have
  // one Alt). Asked at each use: the user may give the hotkey another key in the
  // desktop's settings at any time. No kglobalaccel on the bus: a desktop that binds the
  // key itself.
  bool bound_without_side(const SwallowedChord& chord) {
    if (!one_sided_modifier(chord.vk)) return false;
    const std::string path = kglobalaccel_component_path(kShortcutsComponent);
    auto infos = thread_.call_service("org.kde.kglobalaccel", path.c_str(), "org.kde.kglobalaccel.Component",
                                      "allShortcutInfos", nullptr);
    return infos && binds_without_side(active_keys(infos->get(), shortcut_id(chord)), chord.vk);
  }

  // Whether a press of a hotkey the desktop holds without its side came from the chord's
  // own key: the desktop fires it on either side's key (Left Alt for Right Alt, as a slow
  // Alt+Tab holds it), and a key the user did not choose must not open the microphone.
  bool fired_by_chosen_key(const SwallowedChord& chord) {
    if (witness_ && witness_.pressed(chord.vk)) return true;
    log::info("quillmoth_voice", "hotkey press ignored: its key was not seen going down",
              {{"id", shortcut_id(chord)}});
    return false;
  }

  static bool alone(const SwallowedChord& chord) { return chord.sides == 0 && chord.generic == 0; }

  HotkeyBindingAnswer::State answer_state() const {
    std::lock_guard lock(mutex_);
    return answer_ ? answer_->state : HotkeyBindingAnswer::State::pending;
  }
  std::vector<std::pair<std::string, std::string>> reported_copy() const {
    std::lock_guard lock(mutex_);
    return reported_;
  }

  // One key sequence at a time: the portal's and the capture keyboard's threads both report.
  void report(const std::vector<ObservedKey>& keys) {
    std::lock_guard lock(report_mutex_);
    for (const auto& k : keys)
      if (on_key_) on_key_(k);
  }

  std::unique_ptr<GlobalKeyboard> capture_;
  const LayoutLookup layout_;
  const KeyWitness witness_;
  PortalThread thread_;
  KeyObserver on_key_;
  std::mutex report_mutex_;
  std::atomic<bool> quiet_{false};
  std::atomic<bool> capturing_{false};
  bool binding_ = false;  // thread only
  bool again_ = false;    // thread only

  mutable std::mutex mutex_;
  std::uint32_t version_ = 0;
  std::vector<SwallowedChord> wanted_;
  std::vector<SwallowedChord> bound_;
  std::vector<std::string> triggers_;  // bound_'s, as passed
  std::string session_;
  std::vector<std::pair<std::string, std::string>> reported_;  // the bound session's, as last reported
  bool confirmed_ = false;  // one of the bound session's hotkeys was activated
  std::set<std::size_t> active_;
  std::set<std::size_t> sided_;  // active_ ones whose key's side was checked at the press
  std::optional<HotkeyBindingAnswer> answer_;
};

}  // namespace

std::unique_ptr<GlobalKeyboard> make_portal_global_keyboard(std::unique_ptr<GlobalKeyboard> capture,
                                                            LayoutLookup layout, KeyWitness witness) {
  return std::make_unique<PortalGlobalKeyboard>(std::move(capture), std::move(layout), std::move(witness));
}

}  // namespace quillmoth::platform::portal
