// Injected before the page's own scripts: a stand-in for the native IPC global that answers
// commands from recorded replies, records every call, and lets the test push events. It
// also counts the page's pending timers (`__QM_TIMERS__()`), so a test can see that a view
// at rest keeps none.
// Reply forms: { value } | { error, kind? } | [ ...replies ] (consumed in order, the last one
// stays); an error is rejected as the shell rejects it, { kind, text }, of kind "other" unless given.
// Commands without a recorded reply answer null. `__QM_HOLD__(name)` keeps the calls of a
// command waiting from then on; `__QM_RELEASE__(name)` answers them (with the reply recorded
// at that moment) and lets later calls through again.
(function install(replies) {
  const calls = [];
  const timers = new Map();
  const { setTimeout: st, clearTimeout: ct, setInterval: si, clearInterval: ci } = window;
  window.setTimeout = (fn, ms, ...a) => {
    const id = st(() => { timers.delete(id); typeof fn === 'function' && fn(...a); }, ms);
    timers.set(id, `timeout ${ms}`);
    return id;
  };
  window.clearTimeout = (id) => { timers.delete(id); ct(id); };
  window.setInterval = (fn, ms, ...a) => { const id = si(fn, ms, ...a); timers.set(id, `interval ${ms}`); return id; };
  window.clearInterval = (id) => { timers.delete(id); ci(id); };
  window.__QM_TIMERS__ = () => [...timers.values()];
  const handlers = new Map();
  const table = new Map(Object.entries(replies || {}));
  // A reply under "name:first-argument" wins over one under the bare name.
  function next(name, args) {
    const first = Object.values(args || {})[0];
    const keyed = `${name}:${first}`;
    const r = table.has(keyed) ? table.get(keyed) : table.get(name);
    if (Array.isArray(r)) return r.length > 1 ? r.shift() : r[0];
    return r;
  }
  window.__QM_CALLS__ = calls;
  window.__QM_SET_REPLY__ = (name, reply) => table.set(name, reply);
  const held = new Map();  // command -> the answers its waiting calls are owed
  window.__QM_HOLD__ = (name) => { if (!held.has(name)) held.set(name, []); };
  window.__QM_RELEASE__ = (name) => {
    const waiting = held.get(name) ?? [];
    held.delete(name);
    for (const answer of waiting) answer();
    return waiting.length;
  };
  function answer(name, args) {
    const r = next(name, args);
    if (r && 'error' in r) return Promise.reject({ kind: r.kind ?? 'other', text: r.error });
    return Promise.resolve(r && 'value' in r ? JSON.parse(JSON.stringify(r.value)) : null);
  }
  let nextId = 1;
  window.__QM_EMIT__ = (event, payload) => {
    const list = handlers.get(event) || [];
    for (const h of list) h.fn({ event, payload: JSON.parse(JSON.stringify(payload ?? null)), id: h.id });
    return list.length;
  };
  window.__QM_LISTENING__ = () => [...handlers.keys()].filter((k) => handlers.get(k).length);
  // The same shape as the shell's page bridge.
  window.__QUILLMOTH__ = {
    invoke(name, args) {
      calls.push({ name, args: JSON.parse(JSON.stringify(args ?? {})) });
      if (held.has(name)) return new Promise((resolve) => held.get(name).push(() => resolve(answer(name, args))));
      return answer(name, args);
    },
    // Page events: recorded as calls "emit" and "emitTo", and delivered to this page's own
    // listeners as the shell delivers a broadcast.
    emit(event, payload) {
      calls.push({ name: 'emit', args: { event, payload: JSON.parse(JSON.stringify(payload ?? null)) } });
      window.__QM_EMIT__(event, payload);
      return Promise.resolve(null);
    },
    emitTo(target, event, payload) {
      calls.push({ name: 'emitTo', args: { target, event, payload: JSON.parse(JSON.stringify(payload ?? null)) } });
      return Promise.resolve(null);
    },
    async listen(event, handler) {
      const id = nextId++;
      if (!handlers.has(event)) handlers.set(event, []);
      handlers.get(event).push({ id, fn: handler });
      return async () => handlers.set(event, handlers.get(event).filter((h) => h.id !== id));
    },
  };
})(window.__QM_REPLIES__);
