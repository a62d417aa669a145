// How the web engine is set up to stay small: the app's pages are a few local
// application views, never browsed, so the engine's caches, GPU paths and media stacks buy
// nothing and cost memory in every process of the app.
//  - lean_web_context: a context that caches no documents and whose web page processes,
//    while WebKit's memory monitor runs, release memory once a page grows well past what
//    our pages need (WebKit's memory-pressure levels). The limit sits well above a
//    resting process's size: a process kept under pressure releases again and again
//    (about every two seconds), which costs an idle app its quiet.
//  - quiet_system_memory_monitor: WebKit's memory monitor stays off. It is a thread of
//    the app that reads the system's memory every one to five seconds, and with it each
//    web process's own measurement against the limits below: it wakes a resting app
//    again and again, while a resting page stays far under the limits, so they never
//    act. What goes with it is the release when a page grows past them or the system
//    runs short of memory. The variable set to 0 in the environment keeps the monitor
//    (and the limits) on.
//  - apply_lean_view_settings: per view, the features our pages never use are off
//    (WebGL, media, WebRTC, page cache, ...) and drawing stays on the CPU: no GL
//    textures and compositing buffers in the web process and the app.
//  - release_free_heap: after a page has loaded or a window closed, the app's C heap
//    gives its free pages back to the system.
//  - no_software_gl_threads: on a machine without a GPU driver, Mesa's software GL
//    (which GDK's and WebKit's GL displays load although nothing here draws with GL)
//    starts no pool of drawing threads, one per core, that would wait unused.
// Main thread only (GTK); quiet_system_memory_monitor and no_software_gl_threads before
// any other thread starts.
#pragma once

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebsiteDataManager WebKitWebsiteDataManager;
typedef struct _WebKitSettings WebKitSettings;

namespace quillmoth::platform::gtk {

// The web process's memory limit, in MB, at whose fractions WebKit starts releasing memory
// (conservative: caches and a garbage collection; strict: everything it can, heap pages
// back to the system), while WebKit's memory monitor runs (see quiet_system_memory_monitor).
// No process is ever killed for its size.
struct WebMemoryLimits {
  unsigned web_process_mb = 320;
  double conservative = 0.5;
  double strict = 0.7;
  double poll_seconds = 30;  // how often the process checks its size while not under pressure
};

// Takes its own reference to `manager`; the caller keeps (and drops) its own.
WebKitWebContext* lean_web_context(WebKitWebsiteDataManager* manager, const WebMemoryLimits& limits = {});

void apply_lean_view_settings(WebKitSettings* settings);

// Gives the app's free heap pages back to the system. Call it once a moment after a page
// loaded or a window closed, never on a schedule.
void release_free_heap();
// The same on one of GIO's worker threads, so that the main loop does not wait for it.
void release_free_heap_in_background();

// Sets WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR=1 unless the environment already names a
// value for it (WebKit keeps the monitor for any other value). Changes the environment: call it while the process has one thread, before
// the first web context.
void quiet_system_memory_monitor();

// Sets LP_NUM_THREADS=0 (Mesa's software GL draws on the calling thread) unless the
// environment already names a value for it; inherited by the web processes. No effect
// with a hardware GL driver. Changes the environment: call it while the process has one
// thread, before the display is opened.
void no_software_gl_threads();

}  // namespace quillmoth::platform::gtk
