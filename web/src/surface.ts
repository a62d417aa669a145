// What the collapsed panel shows, derived from the task list the way the back end derives
// its surface state: a running task, else a waiting one, else an unread failure, else
// unread results (merged when several), else nothing.
import type { SurfaceState, TaskRecord } from './contract.generated';

// The most recent task: greatest updatedAt, then greatest id (both compared as byte
// strings), then the later one in the list.
export function latestTask(tasks: TaskRecord[]): TaskRecord {
  let best = tasks[0];
  for (const t of tasks.slice(1)) {
    if (t.updatedAt > best.updatedAt || (t.updatedAt === best.updatedAt && t.id >= best.id)) best = t;
  }
  return best;
}

export function deriveSurfaceState(tasks: TaskRecord[]): SurfaceState {
  const running = tasks.filter((t) => t.status === 'running');
  if (running.length) return { kind: 'working', task: latestTask(running) };
  const waiting = tasks.filter((t) => t.status === 'waiting');
  if (waiting.length) return { kind: 'waiting', task: latestTask(waiting) };
  const failed = tasks.filter((t) => t.status === 'failed' && t.unread);
  if (failed.length) return { kind: 'failed', task: latestTask(failed) };
  const done = tasks.filter((t) => t.status === 'completed' && t.unread);
  if (done.length === 1) return { kind: 'completed', task: done[0], unread: true };
  if (done.length > 1) return { kind: 'completed', task: latestTask(done), unread: true, merged_count: done.length };
  return { kind: 'idle' };
}
