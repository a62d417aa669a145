#include "platform/gtk/web_memory.h"

#include <malloc.h>

#include <cstdlib>

#include <webkit2/webkit2.h>

namespace quillmoth::platform::gtk {
namespace {

WebKitMemoryPressureSettings* pressure_settings(unsigned limit_mb, const WebMemoryLimits& l) {
  WebKitMemoryPressureSettings* s = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(s, limit_mb);
  // Strict first: each threshold must stay in order with the other at every step.
  webkit_memory_pressure_settings_set_strict_threshold(s, l.strict);
  webkit_memory_pressure_settings_set_conservative_threshold(s, l.conservative);
  webkit_memory_pressure_settings_set_poll_interval(s, l.poll_seconds);
  return s;
}

}  // namespace

WebKitWebContext* lean_web_context(WebKitWebsiteDataManager* manager, const WebMemoryLimits& limits) {
  WebKitMemoryPressureSettings* web = pressure_settings(limits.web_process_mb, limits);
  auto* context = WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager, "memory-pressure-settings", web, nullptr));
  webkit_memory_pressure_settings_free(web);
  // Our pages are one local application each, never browsed: no page or memory caches.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  return context;
}

void quiet_system_memory_monitor() {
  // Read once, when the first web context starts WebKit's process pool; the web processes
  // are told by it not to watch their memory either.
  ::setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", 0);
}

void no_software_gl_threads() {
  // Each idle thread of the pool keeps its stack and its arena's pages: about 0.3 MB of
  // the app's 16 threads on an 8-core machine, for drawing that never happens (our views
  // draw on the CPU through cairo).
  ::setenv("LP_NUM_THREADS", "0", 0);
}

void release_free_heap() {
  // A page's start (every file it was served passed through the heap, the fonts' slices
  // among them, on the main thread and the service threads' own arenas) and a closed
  // window's view leave free pieces the allocator keeps for later: their pages go back.
  // Nothing is asked of the web process: a full script collection there was measured to
  // give back nothing the engine had not given back by itself, and what a closed page
  // leaves in it is mostly the interface font's decoded slices, which the engine keeps.
  ::malloc_trim(0);
}

void release_free_heap_in_background() {
  // The trim walks every arena under its lock and hands pages back one range at a time:
  // with the usage collector's threads busy it took tens of milliseconds, a turn the main
  // loop would not take. GIO's worker threads are there for such blocking work.
  GTask* task = g_task_new(nullptr, nullptr, nullptr, nullptr);
  g_task_run_in_thread(task, [](GTask*, gpointer, gpointer, GCancellable*) { release_free_heap(); });
  g_object_unref(task);
}

void apply_lean_view_settings(WebKitSettings* s) {
  // Our windows are small and mostly still: the CPU draws them, without the GL textures
  // and compositing buffers (most of a page's memory) in the web process and the app.
  webkit_settings_set_hardware_acceleration_policy(s, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_2d_canvas_acceleration(s, FALSE);
  webkit_settings_set_enable_webgl(s, FALSE);
  webkit_settings_set_enable_webaudio(s, FALSE);
  webkit_settings_set_enable_media(s, FALSE);
  webkit_settings_set_enable_media_stream(s, FALSE);
  webkit_settings_set_enable_mediasource(s, FALSE);
  webkit_settings_set_enable_media_capabilities(s, FALSE);
  webkit_settings_set_enable_webrtc(s, FALSE);
  webkit_settings_set_enable_page_cache(s, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(s, FALSE);
}

}  // namespace quillmoth::platform::gtk
