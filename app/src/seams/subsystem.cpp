/*
 * Builds the subsystem objects from a descriptor list and carries them through command
 * registration, start and stop. A successful start puts the object on started_, and both ways of
 * stopping, stop_all() and the entry on the services' stop list, take it off before calling
 * stop(), so neither repeats the other's work. Descriptors are matched by address, so a copy of a
 * list entry finds nothing.
 */
#include "seams/subsystem.h"

#include <algorithm>

namespace quillmoth {

Subsystems::Subsystems(std::span<const SubsystemDescriptor> list, Services& services)
    : list_(list), services_(services) {
  make_rest();
}

Subsystems::Subsystems(std::span<const SubsystemDescriptor> list, Services& services, AheadOnly)
    : list_(list), services_(services) {
  for (const auto& d : list) {
    if (d.make && d.starts_ahead) made_.push_back(Made{&d, d.make(services_)});
  }
}

void Subsystems::make_rest() {
  std::vector<Made> all;
  all.reserve(list_.size());
  auto early = made_.begin();
  for (const auto& d : list_) {
    if (!d.make) continue;
    // made_ is already in list order, so one cursor suffices: with only the second of three made
    // ahead, the first is made, the second moved over, the third made.
    if (early != made_.end() && early->descriptor == &d) all.push_back(std::move(*early++));
    else all.push_back(Made{&d, d.make(services_)});
  }
  made_ = std::move(all);
}

Subsystems::~Subsystems() { stop_all(); }

void Subsystems::register_commands(CommandRegistry& registry) {
  for (auto& m : made_) {
    registry.registering(m.descriptor->owner);
    m.subsystem->register_commands(registry);
  }
  registry.registering(std::nullopt);
}

Status Subsystems::start(const SubsystemDescriptor& descriptor) {
  auto it = std::find_if(made_.begin(), made_.end(), [&](const Made& m) { return m.descriptor == &descriptor; });
  if (it == made_.end()) return {};
  if (auto st = it->subsystem->start(services_); !st) return st;
  Subsystem* started = it->subsystem.get();
  started_->push_back(started);
  // The weak pointer covers this object being destroyed first; the raw pointer is dereferenced
  // only once found in the live list.
  services_.stops.push([weak = std::weak_ptr(started_), started] {
    auto list = weak.lock();
    if (!list) return;  // the subsystems are gone, and stopped with them
    auto pos = std::find(list->begin(), list->end(), started);
    if (pos == list->end()) return;  // stopped already
    list->erase(pos);
    started->stop();
  });
  return {};
}

void Subsystems::stop_all() {
  while (!started_->empty()) {
    Subsystem* last = started_->back();
    started_->pop_back();
    last->stop();
  }
}

}  // namespace quillmoth
