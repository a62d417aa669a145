/* A probe preloaded into the desktop application (LD_PRELOAD) that times its main loop:
 * a timeout on the default main context every QM_LOOP_PROBE_TICK_MS (default 5) for the
 * first QM_LOOP_PROBE_SECONDS (default 60) of the process, and every tick that came more
 * than QM_LOOP_PROBE_OVER_MS (default 20) late written to the file QM_LOOP_PROBE_OUT as
 * "<seconds since the probe began> <ms late>". Ends with a line "ticks <n> max <ms>" once
 * that time is up or a file named as the output with ".stop" added appears.
 * With QM_LOOP_PROBE_SOURCES=1 it also tells what ran in the late turns: every dispatch
 * of a source of the main context that took more than QM_LOOP_PROBE_OVER_MS is written
 * as "dispatch <s> <ms> <source name> <dispatch function> <callback>" (functions as
 * "module+offset", for addr2line), and every loop turn (from one poll's end to the next
 * poll) that long as "turn <s> <ms> cpu <ms of it on a processor> dispatches <n> longest
 * <ms> <what>": a turn long on the clock but short on the processor waited (for a lock,
 * another process, a processor). Sources are found by id at each poll's end and their
 * dispatch function wrapped, so a source made and dispatched within one turn is missed.
 * The file's first line, "began <µs>", is the probe's start on the monotonic clock.
 * Not linked into the application; app_history_bench.sh loads it when asked to. */
#define _GNU_SOURCE /* dladdr */
#include <glib.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <dlfcn.h>
#include <stdlib.h>

static FILE* probe_out;
static char* probe_stop_path;
static gint64 probe_began, probe_last, probe_tick_us, probe_over_us, probe_until_us, probe_ticks, probe_max_us;

static gboolean probe_tick(gpointer unused) {
  (void)unused;
  const gint64 now = g_get_monotonic_time();
  const gint64 late = now - probe_last - probe_tick_us;
  probe_last = now;
  ++probe_ticks;
  if (late > probe_max_us) probe_max_us = late;
  if (late > probe_over_us) {
    fprintf(probe_out, "%.3f %.1f\n", (double)(now - probe_began) / 1e6, (double)late / 1e3);
    fflush(probe_out);
  }
  const gboolean stop = probe_ticks % 100 == 0 && g_file_test(probe_stop_path, G_FILE_TEST_EXISTS);
  if (!stop && now - probe_began < probe_until_us) return G_SOURCE_CONTINUE;
  fprintf(probe_out, "ticks %lld max %.1f\n", (long long)probe_ticks, (double)probe_max_us / 1e3);
  fclose(probe_out);
  probe_out = NULL;
  return G_SOURCE_REMOVE;
}

/* ---- the sources' dispatches ---- */

typedef struct {
  GSourceFuncs funcs; /* first: a wrapped source's source_funcs points here */
  const GSourceFuncs* original;
} ProbeFuncs;

static GHashTable* probe_wrapped;   /* original GSourceFuncs* -> ProbeFuncs* */
static guint probe_next_id = 1;
static GPollFunc probe_real_poll;
static gint64 probe_poll_end, probe_poll_end_cpu;
static guint probe_turn_dispatches;
static gint64 probe_turn_longest;
static char probe_turn_longest_what[512];

/* The processor time of the calling thread, µs: a turn that took long on the clock but
 * little of it was the thread waiting for a processor. */
static gint64 probe_thread_cpu_us(void) {
  struct timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return (gint64)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

static void probe_where(void* addr, char* out, size_t size) {
  Dl_info info;
  if (addr && dladdr(addr, &info) && info.dli_fname) {
    const char* base = strrchr(info.dli_fname, '/');
    snprintf(out, size, "%s+0x%lx%s%s", base ? base + 1 : info.dli_fname,
             (unsigned long)((char*)addr - (char*)info.dli_fbase), info.dli_sname ? ":" : "",
             info.dli_sname ? info.dli_sname : "");
  } else {
    snprintf(out, size, "%p", addr);
  }
}

static gboolean probe_dispatch(GSource* source, GSourceFunc callback, gpointer data) {
  const ProbeFuncs* wrap = (const ProbeFuncs*)source->source_funcs;
  const gint64 t0 = g_get_monotonic_time();
  const gboolean again = wrap->original->dispatch(source, callback, data);
  const gint64 took = g_get_monotonic_time() - t0;
  ++probe_turn_dispatches;
  if (took > probe_turn_longest || took > probe_over_us) {
    char fn[240], cb[240];
    probe_where((void*)wrap->original->dispatch, fn, sizeof fn);
    probe_where((void*)callback, cb, sizeof cb);
    const char* name = g_source_get_name(source);
    snprintf(probe_turn_longest_what, sizeof probe_turn_longest_what, "%s %s %s", name && *name ? name : "-", fn, cb);
    probe_turn_longest = took;
    if (took > probe_over_us && probe_out) {
      fprintf(probe_out, "dispatch %.3f %.1f %s\n", (double)(t0 - probe_began) / 1e6, (double)took / 1e3,
              probe_turn_longest_what);
      fflush(probe_out);
    }
  }
  return again;
}

static void probe_wrap(GSource* source) {
  const GSourceFuncs* funcs = source->source_funcs;
  if (!funcs || !funcs->dispatch || funcs->dispatch == probe_dispatch) return;
  ProbeFuncs* wrap = g_hash_table_lookup(probe_wrapped, funcs);
  if (!wrap) {
    wrap = g_new0(ProbeFuncs, 1); /* kept: sources of these funcs may live on */
    wrap->funcs = *funcs;
    wrap->funcs.dispatch = probe_dispatch;
    wrap->original = funcs;
    g_hash_table_insert(probe_wrapped, (gpointer)funcs, wrap);
  }
  source->source_funcs = &wrap->funcs;
}

/* The sources made since the last look: ids are handed out in order, with gaps where a
 * source already went. */
static void probe_find_sources(void) {
  GMainContext* context = g_main_context_default();
  guint misses = 0;
  for (guint id = probe_next_id; misses < 4096; ++id) {
    GSource* source = g_main_context_find_source_by_id(context, id);
    if (!source) {
      ++misses;
      continue;
    }
    misses = 0;
    probe_next_id = id + 1;
    probe_wrap(source);
  }
}

static gint probe_poll(GPollFD* fds, guint n, gint timeout) {
  const gint64 start = g_get_monotonic_time();
  if (probe_poll_end && start - probe_poll_end > probe_over_us && probe_out) {
    fprintf(probe_out, "turn %.3f %.1f cpu %.1f dispatches %u longest %.1f %s\n",
            (double)(probe_poll_end - probe_began) / 1e6, (double)(start - probe_poll_end) / 1e3,
            (double)(probe_thread_cpu_us() - probe_poll_end_cpu) / 1e3, probe_turn_dispatches,
            (double)probe_turn_longest / 1e3, probe_turn_longest_what);
    fflush(probe_out);
  }
  const gint r = probe_real_poll(fds, n, timeout);
  probe_find_sources();
  probe_turn_dispatches = 0;
  probe_turn_longest = 0;
  probe_turn_longest_what[0] = 0;
  probe_poll_end = g_get_monotonic_time();
  probe_poll_end_cpu = probe_thread_cpu_us();
  return r;
}

static gint64 probe_env(const char* name, gint64 fallback) {
  const char* v = getenv(name);
  return v && *v ? atoll(v) : fallback;
}

__attribute__((constructor)) static void probe_start(void) {
  const char* path = getenv("QM_LOOP_PROBE_OUT");
  /* Only the application itself: its child processes inherit the environment. */
  unsetenv("LD_PRELOAD");
  if (!path || !(probe_out = fopen(path, "w"))) return;
  probe_stop_path = g_strconcat(path, ".stop", NULL);
  unsetenv("QM_LOOP_PROBE_OUT");
  probe_tick_us = probe_env("QM_LOOP_PROBE_TICK_MS", 5) * 1000;
  probe_over_us = probe_env("QM_LOOP_PROBE_OVER_MS", 20) * 1000;
  probe_until_us = probe_env("QM_LOOP_PROBE_SECONDS", 60) * 1000000;
  probe_began = probe_last = g_get_monotonic_time();
  fprintf(probe_out, "began %lld\n", (long long)probe_began);
  g_timeout_add((guint)(probe_tick_us / 1000), probe_tick, NULL);
  if (probe_env("QM_LOOP_PROBE_SOURCES", 0)) {
    probe_wrapped = g_hash_table_new(g_direct_hash, g_direct_equal);
    probe_real_poll = g_main_context_get_poll_func(g_main_context_default());
    g_main_context_set_poll_func(g_main_context_default(), probe_poll);
  }
}
