// Making one stored provider the live one of its app: the writer puts it into the agent's
// files, the store records the active id and the live hash, and "providers-changed"
// tells every window which app switched.
#pragma once

#include <string_view>

#include "ipc/event_sink.h"
#include "workbench/providers/provider_records.h"
#include "workbench/providers/provider_writer.h"

namespace quillmoth::workbench::providers {

// Activates the provider `id` and gives its view (active). The stored row is checked with
// the save's rules first, so a row from elsewhere cannot point an agent's key at a plain
// http remote host. When the writer fails nothing is recorded and no event is sent. With
// no writer installed for the app, the switch is recorded without a live hash.
Result<ProviderView> activate_provider(sqlite::Db& db, std::string_view id, const WriteContext& context,
                                       EventSink& events);

}  // namespace quillmoth::workbench::providers
