// Services for tests: the folders of the test's environment (HOME and XDG_CONFIG_HOME of
// the test), a recording event sink, a small task pool, and the real launcher and
// watchers unless the test hands in fakes.
#pragma once

#include <memory>

#include "app/services.h"
#include "ipc/event_sink.h"
#include "recording_event_sink.h"
#include "test_env.h"

namespace quillmoth::testing {

class TestServices {
 public:
  explicit TestServices(platform::Shell* shell = nullptr, std::shared_ptr<platform::ProcessLauncher> launcher = nullptr,
                        std::shared_ptr<platform::DirectoryWatcherFactory> watchers = nullptr)
      : folders(platform::make_system_known_folders()),
        launcher(launcher ? std::move(launcher) : platform::make_system_process_launcher()),
        watchers(watchers ? std::move(watchers) : platform::make_system_directory_watchers()),
        services{*folders, *this->launcher, *this->watchers, events, pool, shell} {}
  // Lets the pool's tasks end and stops what was started, before the states go.
  ~TestServices() {
    pool.wait_idle();
    services.stops.stop_all();
  }

  std::shared_ptr<const platform::KnownFolders> folders;
  std::shared_ptr<platform::ProcessLauncher> launcher;
  std::shared_ptr<platform::DirectoryWatcherFactory> watchers;
  RecordingEventSink events;
  TaskPool pool{2};
  Services services;
};

}  // namespace quillmoth::testing
