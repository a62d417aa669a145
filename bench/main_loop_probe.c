/* A probe preloaded into the desktop application (LD_PRELOAD) that times its main loop:
 * a timeout on the default main context every QM_LOOP_PROBE_TICK_MS (default 5) for the
 * first QM_LOOP_PROBE_SECONDS (default 60) of the process, and every tick that came more
 * than QM_LOOP_PROBE_OVER_MS (default 20) late written to the file QM_LOOP_PROBE_OUT as
 * "<seconds since the probe began> <ms late>". Ends with a line "ticks <n> max <ms>" once
 * that time is up or a file named as the output with ".stop" added appears.
 * Not linked into the application; app_history_bench.sh loads it when asked to. */
#include <glib.h>
#include <stdio.h>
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
  g_timeout_add((guint)(probe_tick_us / 1000), probe_tick, NULL);
}
