// Applying the events of one monitor pass together: one transaction for all of them,
// so that a burst of appends costs one commit rather than one per event.
#pragma once

#include <vector>

#include "store/task_store.h"
#include "tasks/task_event.h"
#include "tasks/tasks.h"

namespace quillmoth::monitors {

// Applies `events` in order inside one "BEGIN IMMEDIATE" transaction, each within a
// savepoint of its own: a failing event is rolled back alone (its outcome is the error)
// and the others stay. One outcome per event. When the transaction cannot begin or
// commit, every outcome is that error and nothing is kept. The caller serialises use of
// the store.
std::vector<ApplyOutcome> apply_task_events_together(TaskStore& store, const std::vector<TaskEvent>& events);

}  // namespace quillmoth::monitors
