// Voice input figures: (1) from the end of a recording (the hotkey released) to the
// delivery call, with the speech request going over HTTPS to a local stand-in that
// answers at once; (2) the CPU the capture costs while recording: the capture thread
// itself and the per-buffer work of the facility's callback (48 kHz stereo, 10 ms buffers).
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "account/account_commands.h"
#include "account/account_state.h"
#include "account_service_stand_in.h"
#include "fake/audio_capture_fake.h"
#include "fake/credentials_fake.h"
#include "fake/known_folders_fake.h"
#include "voice/audio_meter.h"
#include "fake/voice_ports_fake.h"
#include "recording_event_sink.h"
#include "voice/voice_service.h"
#include "voice/speech_request.h"
#include "settings/settings.h"
#include "voice/voice_timers.h"
#include "base/task_pool.h"

using namespace quillmoth;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Notes when delivery was asked for.
class TimedDeliverer final : public voice::TextDeliverer {
 public:
  voice::PasteOutcome deliver(const std::string&, const voice::DeliveryOptions&) override {
    delivered.set_value(Clock::now());
    return {};
  }
  Status copy_only(const std::string&) override { return {}; }
  std::promise<Clock::time_point> delivered;
};

// CPU time of the threads of that name, from the scheduler's nanosecond account (the
// clock-tick figures of "stat" are too coarse for a thread that wakes briefly).
double thread_cpu_seconds(const std::string& comm) {
  double total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream c(task.path() / "comm");
    std::string name;
    std::getline(c, name);
    if (name != comm) continue;
    std::ifstream s(task.path() / "schedstat");
    double on_cpu_ns = 0;
    s >> on_cpu_ns;
    total += on_cpu_ns / 1e9;
  }
  return total;
}

struct Spread {
  double median = 0, worst = 0;
};

Spread spread_of(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.back()};
}

void end_of_recording_to_delivery() {
  testing::AccountServiceStandIn service;
  service.add_user({"u-alice", "13812345678", "Alice"});
  service.http().route("POST", "/api/voice/transcribe", [](const testing::RecordedRequest&) {
    return testing::Reply{200, R"({"code":0,"data":{"text":"你好世界","model":"asr"}})"};
  });
  const auto root = std::filesystem::temp_directory_path() / ("voice-bench-" + std::to_string(getpid()));
  platform::FakeKnownFolders folders;
  folders.roaming = root / "config";
  folders.vars[std::string(account::kFrontUrlVariable)] = service.root();
  RecordingEventSink events;
  account::AccountPorts ports;
  ports.folders = &folders;
  ports.credentials = std::make_shared<platform::FakeCredentialStore>();
  ports.events = &events;
  ports.client.extra_trust_pem = service.trust_pem();
  auto account = account::new_account_state(std::move(ports));
  account::AccountRequest login;
  login.path = "/api/auth/login/mobile";
  login.body = nlohmann::json{{"code", testing::AccountServiceStandIn::kCode}, {"mobile", "13812345678"}, {"rememberMe", true}};
  if (!account::sign_in_with(*account, login)) {
    std::puts("sign-in against the stand-in failed");
    return;
  }

  TaskPool pool{2, "voice-bench"};
  voice::ThreadTimerQueue timers;
  platform::FakeAudioCapture port;
  voice::VoiceAudio audio{port};
  voice::FakeHotkeyListener hotkeys;
  voice::FakeTargetCheck target;
  TimedDeliverer deliverer;
  AppSettings settings;
  settings.voice.enabled = true;
  settings.voice.save_history = false;
  voice::VoiceServiceDeps deps{events, pool, timers, audio, hotkeys, target, deliverer, nullptr};
  deps.settings = [&] { return settings; };
  deps.transcribe = [&](std::string wav, const std::optional<std::string>& hint, std::stop_token cancel) {
    return voice::transcribe_recording(account.get(), std::move(wav), hint, cancel);
  };
  auto svc = voice::VoiceService::create(deps, voice::VoiceHistoryStore());
  (void)svc->start();

  constexpr int kRounds = 50;
  std::vector<double> ms;
  for (int round = 0; round < kRounds; ++round) {
    deliverer.delivered = {};
    auto delivered = deliverer.delivered.get_future();
    svc->hotkey_event(voice::hotkey_event::Pressed{false, true, false});
    std::this_thread::sleep_for(400ms);
    const auto released = Clock::now();
    svc->hotkey_event(voice::hotkey_event::Released{});
    if (delivered.wait_for(5s) != std::future_status::ready) {
      std::puts("no delivery within 5 s");
      break;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(delivered.get() - released).count());
    pool.wait_idle();
    svc->dismiss_hud();
  }
  svc->stop();
  // The stand-in, like many servers, closes a connection after a few requests, so some
  // rounds open a new TLS connection (handshake, certificate check) and the rest reuse one.
  // A client port other than the previous request's marks a new connection.
  const auto sent = service.http().requests("POST", "/api/voice/transcribe");
  std::vector<double> reused, fresh;
  for (std::size_t i = 0; i < ms.size() && i < sent.size(); ++i) {
    const bool same = i > 0 ? sent[i].remote_port == sent[i - 1].remote_port
                            : sent[i].remote_port == service.http().requests().front().remote_port;
    (same ? reused : fresh).push_back(ms[i]);
  }
  const Spread all = spread_of(ms), r = spread_of(reused), f = spread_of(fresh);
  std::printf("end of recording -> delivery call: median %.1f ms, worst %.1f ms (%zu rounds; limit 30 ms)\n", all.median,
              all.worst, ms.size());
  std::printf("  on a kept-alive connection: median %.1f ms, worst %.1f ms (%zu rounds)\n", r.median, r.worst,
              reused.size());
  std::printf("  on a new connection:        median %.1f ms, worst %.1f ms (%zu rounds)\n", f.median, f.worst,
              fresh.size());
  std::filesystem::remove_all(root);
}

void capture_cpu() {
  platform::FakeAudioCapture port;
  port.devices = {{"mic", "Bench Mic", {2, 48000, platform::SampleFormat::i16}}};
  port.default_id = "mic";
  voice::VoiceAudio audio{port};
  auto handle = audio.start_capture_thread(std::nullopt, true, 60, [](float, float) {});
  if (!handle) {
    std::printf("capture failed: %s\n", handle.error().text().c_str());
    return;
  }
  const double before = thread_cpu_seconds("quillmoth-voice");
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(5s);
  const double cpu = thread_cpu_seconds("quillmoth-voice") - before;
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  auto rec = audio.stop_capture(std::move(*handle));
  std::printf("capture thread while recording: %.3f %% of one core (%.1f s; limit 2 %%)\n", 100 * cpu / wall, wall);

  // The callback's work per buffer, as the facility's thread runs it.
  voice::CaptureState st(2, 48000, 180, true);
  std::vector<std::int16_t> raw(960);
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = std::int16_t(8000 * std::sin(double(i) / 7));
  const int buffers = 6000;  // 60 s of audio
  const auto b0 = Clock::now();
  for (int i = 0; i < buffers; ++i) {
    auto f = voice::samples_from_i16(raw);
    voice::voice_process_buffer(st, f);
  }
  const double per = std::chrono::duration<double, std::micro>(Clock::now() - b0).count() / buffers;
  std::printf("callback work per 10 ms buffer (48 kHz stereo): %.2f us = %.3f %% of one core\n", per, per / 100.0);
}

}  // namespace

int main() {
  end_of_recording_to_delivery();
  capture_cpu();
  return 0;
}
