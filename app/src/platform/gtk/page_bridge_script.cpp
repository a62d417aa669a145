// The text of the bridge script our pages get (see page_bridge.h), kept apart from the
// bridge's other helpers: it is mostly the page's own code.
#include <fmt/format.h>

#include "platform/gtk/page_bridge.h"
#include "platform/gtk/page_reply_transport.h"

namespace quillmoth::platform::gtk {

// Doubled braces are fmt's escape for single ones; single braces mark the named arguments, which
// go in unescaped. A second injection returns early and keeps the first token. When a reply names
// a body, invoke waits in handedBody; takePiece joins the pieces and settle resolves the wait, or
// stores the outcome in arrived if the body came first. Pieces '"one ', 'two ' and 'three"' join
// to one JSON string, parsed only when whole. Each piece restarts the timer only once a call is
// waiting. listen stores its handler before invoking, so an event sent ahead of the reply still
// finds it.
std::string page_bridge_script(std::string_view token, std::chrono::milliseconds body_idle_limit) {
  // Everything the page may use is captured at injection time, so a later page script
  // cannot redirect the calls; the token stays inside the closure.
  return fmt::format(R"JS((() => {{
  "use strict";
  if (window.__QUILLMOTH__) return;
  const ORIGIN = "{origin}";
  const PATH = "{path}";
  const TOKEN = "{token}";
  const doFetch = window.fetch.bind(window);
  const handlers = new Map();
  let nextId = 1;
  // Bodies handed over apart from their responses, in pieces, and the calls that wait for
  // one: a whole body (or the word that it failed) and its response may come in either
  // order. A piece that is not taken drops the rest of its body up to its last piece.
  // A call whose body makes no progress for IDLE_MS fails, and what comes of it later is
  // dropped: a body the shell lost must not hold its caller for ever.
  const IDLE_MS = {idle_ms};
  const pieces = new Map();
  const dropped = new Set();
  const arrived = new Map();
  const waiting = new Map();
  const abandoned = new Set();
  function settle(id, outcome) {{
    if (abandoned.delete(id)) return;
    const w = waiting.get(id);
    if (!w) {{ arrived.set(id, outcome); return; }}
    waiting.delete(id);
    clearTimeout(w.timer);
    if ("error" in outcome) w.reject(outcome.error); else w.resolve(outcome.body);
  }}
  function watch(id, w) {{
    clearTimeout(w.timer);
    w.timer = setTimeout(() => {{
      waiting.delete(id);
      pieces.delete(id);
      abandoned.add(id);
      w.reject("{not_delivered}");
    }}, IDLE_MS);
  }}
  function takePiece(id, piece, last) {{
    if (abandoned.has(id)) {{ if (last) abandoned.delete(id); return; }}
    if (dropped.has(id)) {{ if (last) dropped.delete(id); return; }}
    try {{
      let got = pieces.get(id);
      if (!got) pieces.set(id, (got = []));
      got.push(piece);
      const w = waiting.get(id);
      if (w) watch(id, w);
      if (!last) return;
      pieces.delete(id);
      settle(id, {{ body: got.length === 1 ? got[0] : got.join("") }});
    }} catch (e) {{
      pieces.delete(id);
      if (!last) dropped.add(id);
      throw e;
    }}
  }}
  function failBody(id, why) {{
    if (abandoned.delete(id)) return;
    pieces.delete(id);
    dropped.delete(id);
    settle(id, {{ error: why }});
  }}
  function handedBody(id) {{
    return new Promise((resolve, reject) => {{
      if (!arrived.has(id)) {{
        const w = {{ resolve, reject, timer: 0 }};
        waiting.set(id, w);
        watch(id, w);
        return;
      }}
      const a = arrived.get(id);
      arrived.delete(id);
      if ("error" in a) reject(a.error); else resolve(a.body);
    }});
  }}
  // A failure as the callers receive it: its kind word and its text, and read as its text
  // where a string is wanted. A body that is not such an object (a plain text) is a failure
  // of kind "other".
  function failure(value) {{
    const known = value && typeof value === "object" && typeof value.kind === "string" && typeof value.text === "string";
    const kind = known ? value.kind : "other";
    const text = known ? value.text : typeof value === "string" ? value : JSON.stringify(value);
    return Object.freeze({{ kind, text, toString: () => text }});
  }}
  async function invoke(name, args) {{
    if (typeof name !== "string" || name === "") throw failure("invoke needs a command name");
    let res;
    try {{
      res = await doFetch(ORIGIN + PATH + encodeURIComponent(name), {{
        method: "POST",
        headers: {{ "Content-Type": "application/json", "{header}": TOKEN }},
        body: JSON.stringify(args === undefined ? {{}} : args),
        cache: "no-store",
      }});
    }} catch (e) {{
      throw failure(String((e && e.message) || e));
    }}
    const handed = res.headers.get("{body_header}");
    const text = handed ? await handedBody(handed).catch((e) => {{ throw failure(e); }}) : await res.text();
    let value = null;
    if (text !== "") {{
      try {{ value = JSON.parse(text); }} catch (_) {{ value = text; }}
    }}
    if (res.ok) return value;
    throw failure(value);
  }}
  async function listen(event, handler) {{
    if (typeof handler !== "function") throw failure("listen needs a handler function");
    const id = nextId++;
    handlers.set(id, {{ event, handler }});
    try {{
      await invoke("plugin:event|listen", {{ event, handler: id }});
    }} catch (e) {{
      handlers.delete(id);
      throw e;
    }}
    return async () => {{
      if (!handlers.delete(id)) return;
      await invoke("plugin:event|unlisten", {{ event, handler: id }});
    }};
  }}
  const emit = (event, payload) => invoke("plugin:event|emit", {{ event, payload }});
  const emitTo = (target, event, payload) => invoke("plugin:event|emit_to", {{ target, event, payload }});
  function dispatch(event, payload, ids) {{
    for (const id of ids) {{
      const h = handlers.get(id);
      if (!h || h.event !== event) continue;
      try {{ h.handler({{ event, payload, id }}); }} catch (e) {{ console.error(e); }}
    }}
  }}
  Object.defineProperty(window, "__QUILLMOTH_DISPATCH__", {{ value: dispatch }});
  Object.defineProperty(window, "__QUILLMOTH_BODY__", {{ value: (id, piece, last) => takePiece(String(id), String(piece), last === true) }});
  Object.defineProperty(window, "__QUILLMOTH_BODY_FAILED__", {{ value: (id, why) => failBody(String(id), String(why)) }});
  Object.defineProperty(window, "__QUILLMOTH__", {{
    value: Object.freeze({{ invoke, listen, emit, emitTo }}),
  }});
}})();
)JS",
                     fmt::arg("origin", kOrigin), fmt::arg("path", kIpcPath), fmt::arg("token", token),
                     fmt::arg("header", kTokenHeader), fmt::arg("body_header", kBodyHeader),
                     fmt::arg("idle_ms", body_idle_limit.count()), fmt::arg("not_delivered", kBodyNotDelivered));
}

}  // namespace quillmoth::platform::gtk
