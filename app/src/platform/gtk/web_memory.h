// How the web engine is set up to stay small: the app's pages are a few local
// application views, never browsed, so the engine's caches, GPU paths and media stacks buy
// nothing and cost memory in every process of the app.
//  - lean_web_context: a context whose web page processes and network process release
//    memory early (WebKit's memory-pressure levels, at limits sized for our pages) and
//    that caches no documents. Call it before any web view exists: the network
//    process's settings only reach processes started after them.
//  - apply_lean_view_settings: per view, the features our pages never use are off
//    (WebGL, media, WebRTC, page cache, ...) and drawing stays on the CPU, so neither
//    the web process nor the app loads a GL stack for it.
// Main thread only (GTK).
#pragma once

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebsiteDataManager WebKitWebsiteDataManager;
typedef struct _WebKitSettings WebKitSettings;

namespace quillmoth::platform::gtk {

// Memory limits, in MB, at whose fractions WebKit starts releasing memory (conservative:
// caches and a garbage collection; strict: everything it can, heap pages back to the
// system). No process is ever killed for its size.
struct WebMemoryLimits {
  unsigned web_process_mb = 160;
  unsigned network_process_mb = 48;
  double conservative = 0.4;
  double strict = 0.6;
  double poll_seconds = 10;  // how often each process checks its size
};

// Takes its own reference to `manager`; the caller keeps (and drops) its own.
WebKitWebContext* lean_web_context(WebKitWebsiteDataManager* manager, const WebMemoryLimits& limits = {});

void apply_lean_view_settings(WebKitSettings* settings);

}  // namespace quillmoth::platform::gtk
