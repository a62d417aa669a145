// Injected before the page's own scripts: a stand-in for the native IPC global that answers
// commands from recorded replies, records every call, and lets the test push events.
// Reply forms: { value } | { error } | [ ...replies ] (consumed in order, the last one stays).
// Commands without a recorded reply answer null.
(function install(replies) {
  const calls = [];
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
      const r = next(name, args);
      if (r && 'error' in r) return Promise.reject(r.error);
      return Promise.resolve(r && 'value' in r ? JSON.parse(JSON.stringify(r.value)) : null);
    },
    async listen(event, handler) {
      const id = nextId++;
      if (!handlers.has(event)) handlers.set(event, []);
      handlers.get(event).push({ id, fn: handler });
      return async () => handlers.set(event, handlers.get(event).filter((h) => h.id !== id));
    },
  };
})(window.__QM_REPLIES__);
