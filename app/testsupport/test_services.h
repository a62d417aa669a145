// Services for tests: over the test ports bundle (test_ports.h), a recording event sink
// and a small task pool.
#pragma once

#include <memory>

#include "seams/services.h"
#include "test_ports.h"
#include "ipc/event_sink.h"
#include "recording_event_sink.h"
#include "test_env.h"

namespace quillmoth::testing {

class TestServices {
 public:
  explicit TestServices(platform::Shell* shell = nullptr, std::shared_ptr<platform::ProcessLauncher> launcher = nullptr,
                        std::shared_ptr<platform::DirectoryWatcherFactory> watchers = nullptr)
      : ports(make_test_ports(shell, std::move(launcher), std::move(watchers))), services{*ports, events, pool} {}
  // Lets the pool's tasks end and stops what was started, before the states go.
  ~TestServices() {
    pool.wait_idle();
    services.stops.stop_all();
  }

  std::unique_ptr<Ports> ports;
  RecordingEventSink events;
  TaskPool pool{2};
  Services services;
};

}  // namespace quillmoth::testing
