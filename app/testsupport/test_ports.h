// The ports bundle of tests, built the way the application builds its own: the folders of
// the test's environment, the real launcher and watchers unless the test hands in fakes,
// an empty process list, a scripted network and no secret store; with a shell, its parts
// and scripted stand-ins for voice input's keyboard, clipboard, window in front and paste
// keys (no HUD overlays: a test that wants the HUD adds them). The microphone is scripted.
#pragma once

#include <memory>

#include "seams/ports.h"
#include "fake/audio_capture_fake.h"
#include "fake/clipboard_fake.h"
#include "fake/foreground_probe_fake.h"
#include "fake/global_keyboard_fake.h"
#include "fake/network_info_fake.h"
#include "fake/process_list_fake.h"
#include "platform/directory_watcher.h"
#include "platform/known_folders.h"
#include "platform/process.h"

namespace quillmoth::testing {

inline std::unique_ptr<Ports> make_test_ports(platform::Shell* shell = nullptr,
                                              std::shared_ptr<platform::ProcessLauncher> launcher = nullptr,
                                              std::shared_ptr<platform::DirectoryWatcherFactory> watchers = nullptr) {
  auto p = std::make_unique<Ports>();
  p->folders = platform::make_system_known_folders();
  p->launcher = launcher ? std::move(launcher) : platform::make_system_process_launcher();
  p->watchers = watchers ? std::move(watchers) : platform::make_system_directory_watchers();
  p->processes = std::make_shared<platform::FakeProcessList>();
  p->network = std::make_shared<platform::FakeNetworkInfo>();
  p->shell = shell_parts(shell);
  p->voice.microphone = std::make_shared<platform::FakeAudioCapture>();
  if (shell) {
    p->voice.keyboard = std::make_shared<platform::FakeGlobalKeyboard>();
    p->voice.clipboard = std::make_shared<platform::FakeClipboard>();
    p->voice.foreground = std::make_shared<platform::FakeForegroundProbe>();
    p->voice.keys = std::make_shared<platform::FakeKeySynthesizer>();
  }
  return p;
}

}  // namespace quillmoth::testing
