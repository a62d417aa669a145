// Making one stored provider the live one of its app: the writer puts it into the agent's
// files, the store records the active id and the live hash, and "providers-changed"
// tells every window which app switched.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ipc/event_sink.h"
#include "workbench/providers/provider_records.h"
#include "workbench/providers/provider_writer.h"

namespace quillmoth::workbench::providers {

// Appended to a writer's failure when the agent's files had begun to change.
inline constexpr std::string_view kUnfinishedSwitchNote =
    "；部分配置文件已改为新供应商，切换尚未完成，下次启用供应商或检测本机配置时会先完成这次切换。";

// Activates the provider `id` and gives its view (active). The stored row is checked with
// the save's rules first, so a row from elsewhere cannot point an agent's key at a plain
// http remote host. Before the writer runs, the switch is recorded as pending
// (provider_state.pending_switch_json: {"id", "fromHash": the live hash before, "run": this
// process}); the switch itself replaces it. When the writer fails before any of the
// agent's files changed (the live hash is the one from before, or the one the store
// records) the pending record goes, nothing else is recorded and no event is sent. When
// it fails after one file changed (Gemini's .env written, settings.json refused), the
// record stays with the failure as "error" and the text ends with kUnfinishedSwitchNote:
// a switch is whole or still under way, never a half-written live state the back-fill
// would copy into the provider the store still names. With no writer installed for the
// app, the switch is recorded without a live hash.
Result<ProviderView> activate_provider(sqlite::Db& db, std::string_view id, const WriteContext& context,
                                       EventSink& events);

// Settles a switch that an earlier run of the program began and did not record (killed
// between the writer and the record), or that any run left with a writer failure, so that its half-done write is never shown as an
// outside edit nor filled back into the old provider. When the live files still hash as
// before the switch, the pending record just goes. Otherwise the write got at least part
// of the way: the switch is done again through the writer and recorded, as the user asked
// for it. A pending switch of this process (one still under way on another thread) is
// left alone; one whose provider is gone or no longer passes the save's rules is dropped.
// Runs before lists, the drift check, the back-fill and activation. Gives whether a
// switch was completed; a writer failure leaves the pending record, with its failure, for
// the next time. With `retry_failed` false (the lists, which run often) a switch that
// stopped on a writer failure is left for the activation and the drift check, so the
// files are not written again at every look.
Result<bool> settle_interrupted_switch(sqlite::Db& db, std::string_view app, const WriteContext& context,
                                       bool retry_failed = true);

// A switch of the app still pending (under way, or stopped with the agent's files half
// written): its writer failure, empty when none was recorded. None when no switch is
// pending. While one is, nothing is copied from the live files into a stored provider.
Result<std::optional<std::string>> unfinished_switch(sqlite::Db& db, std::string_view app);

}  // namespace quillmoth::workbench::providers
