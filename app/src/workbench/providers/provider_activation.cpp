#include "workbench/providers/provider_activation.h"

#include "ipc/event_table.h"
#include "workbench/providers/provider_catalogue.h"
#include "workbench/providers/provider_validation.h"

namespace quillmoth::workbench::providers {

Result<ProviderView> activate_provider(sqlite::Db& db, std::string_view id, const WriteContext& context,
                                       EventSink& events) {
  auto first = load_provider(db, id);
  if (!first) return fail(first.error());
  const std::string app = first->app;
  if (auto st = context.writers.bootstrap(db, app, context.home); !st) return fail(st.error());
  auto active = read_active_provider_id(db, app);
  if (!active) return fail(active.error());
  if (!*active || **active != first->id) {
    // A hand edit of the live files goes back into the provider that stops being live;
    // whether that works does not decide the switch.
    (void)context.writers.update(db, app, context.home);
  }
  auto record = load_provider(db, id);
  if (!record) return fail(record.error());
  if (auto st = check_stored_provider(*record); !st) return fail(st.error());
  auto hash = write_provider_to_app(db, *record, context);
  if (!hash) return fail(hash.error());
  Result<int> recorded =
      *hash ? db.run(
                  "INSERT INTO provider_state(app, active_id, live_hash, imported_live) VALUES (?1, ?2, ?3, 1) "
                  "ON CONFLICT(app) DO UPDATE SET active_id = excluded.active_id, live_hash = excluded.live_hash, "
                  "imported_live = 1",
                  {record->app, record->id, **hash})
            // Nothing was written to the agent's files, so no live hash is known and the
            // first-time import of the live files has not happened either.
            : db.run(
                  "INSERT INTO provider_state(app, active_id) VALUES (?1, ?2) "
                  "ON CONFLICT(app) DO UPDATE SET active_id = excluded.active_id",
                  {record->app, record->id});
  if (!recorded) return fail(recorded.error());
  auto rows = list_provider_rows(db, record->app);
  if (!rows) return fail(rows.error());
  const ProviderView* row = find_provider_by_id(*rows, id);
  if (!row) return fail("启用后无法读取供应商状态。");
  events.emit(events::kProvidersChanged, nlohmann::ordered_json(record->app));
  return *row;
}

}  // namespace quillmoth::workbench::providers
