// A scripted global keyboard for tests: keys are fed by the test on its own thread; the
// grabbed chords and the exclusive switch are recorded.
#pragma once

#include <mutex>
#include <optional>

#include "platform/global_keyboard.h"

namespace quillmoth::platform {

class FakeGlobalKeyboard final : public GlobalKeyboard {
 public:
  Status start(KeyObserver on_key) override {
    if (refuse) return fail(*refuse);
    observer = std::move(on_key);
    running = true;
    return {};
  }
  void stop() override {
    running = false;
    observer = nullptr;
  }
  void set_swallowed_chords(std::vector<SwallowedChord> c) override {
    std::lock_guard lock(mutex);
    chords = std::move(c);
  }
  void set_exclusive(bool on) override { exclusive = on; }
  void set_quiet(bool on) override { quiet = on; }
  void bind_hotkeys(std::vector<SwallowedChord> c) override {
    std::lock_guard lock(mutex);
    bound = std::move(c);
  }
  std::optional<HotkeyBindingAnswer> binding_answer() const override {
    std::lock_guard lock(mutex);
    return answer;
  }
  Status configure_hotkeys() override {
    std::lock_guard lock(mutex);
    if (!answer || !answer->configurable) return fail("这个桌面没有设置快捷键的对话框");
    ++configured;
    return {};
  }
  // Delivers one key as the desktop would.
  void feed(const ObservedKey& key) {
    if (observer) observer(key);
  }

  mutable std::mutex mutex;
  std::optional<std::string> refuse;
  KeyObserver observer;
  bool running = false;
  bool exclusive = false;
  bool quiet = false;
  std::vector<SwallowedChord> chords;
  std::vector<SwallowedChord> bound;
  std::optional<HotkeyBindingAnswer> answer;
  int configured = 0;
};

}  // namespace quillmoth::platform
