// In-memory clipboard and keyboard for tests of text delivery: the clipboard records its
// writes and can be made to hold no text or to refuse writes; the keyboard has keys held
// and records what was sent.
#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <vector>

#include "platform/clipboard.h"
#include "platform/key_synthesizer.h"

namespace quillmoth::platform {

class FakeClipboard final : public Clipboard {
 public:
  std::optional<std::string> read_text() override {
    std::lock_guard lock(mutex);
    return text;
  }
  Status write_text(std::string_view t) override {
    std::lock_guard lock(mutex);
    if (refuse) return fail(*refuse);
    text = std::string(t);
    writes.push_back(std::string(t));
    return {};
  }

  std::mutex mutex;
  std::optional<std::string> text;     // none: no text (e.g. an image)
  std::optional<std::string> refuse;   // the cause of a refused write
  std::vector<std::string> writes;
};

class FakeKeySynthesizer final : public KeySynthesizer {
 public:
  bool key_held(std::uint16_t vk) override { return held.contains(vk); }
  std::size_t send(const std::vector<SynthKey>& keys) override {
    batches.push_back(keys);
    if (on_send) on_send(keys);
    return accept_limit < keys.size() ? accept_limit : keys.size();
  }
  bool reaches_front(bool unseen) override { return reaches_unseen || !unseen; }

  std::set<std::uint16_t> held;
  std::size_t accept_limit = 1000;
  bool reaches_unseen = false;  // keys reach a window the probe cannot see
  std::vector<std::vector<SynthKey>> batches;
  std::function<void(const std::vector<SynthKey>&)> on_send;
};

}  // namespace quillmoth::platform
