// Injected before any page script, into the application's own page only. Calls travel to the core as JSON
// messages carrying the key the shell gave this page; the core hands over replies and events through __deliver,
// each with its payload as JSON text that is read here on its own, so one that cannot be read fails alone (a reply
// then rejects its call). Messages without the key (from any other document) go unanswered.
(function () {
  if (window.__shell) return;
  const key = '__SHELL_KEY__';
  const post = (msg) => window.webkit.messageHandlers.shell.postMessage(JSON.stringify(Object.assign({ k: key }, msg)));
  const pending = new Map();
  const listeners = new Map(); // event name -> Map(id -> handler)
  let nextCall = 1;
  let nextListener = 1;

  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      const id = nextCall++;
      pending.set(id, { resolve, reject });
      const msg = { t: 'invoke', id, cmd: String(cmd) };
      if (args instanceof Uint8Array) msg.bytes = Array.from(args);
      else msg.args = args === undefined || args === null ? {} : args;
      try {
        post(msg);
      } catch (e) {
        pending.delete(id);
        reject(String(e));
      }
    });
  }

  function listen(event, handler) {
    const id = nextListener++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    return Promise.resolve(() => {
      const m = listeners.get(event);
      if (m) m.delete(id);
    });
  }

  function emit(event, payload) {
    return invoke('plugin:event|emit', { event, payload: payload === undefined ? null : payload }).then(() => undefined);
  }

  function settle(id, ok, text) {
    const p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    let value;
    try {
      value = JSON.parse(text);
    } catch (e) {
      p.reject('the reply could not be read: ' + String(e));
      return;
    }
    if (ok) p.resolve(value);
    else p.reject(value);
  }

  function notify(name, text) {
    const m = listeners.get(name);
    if (!m) return;
    let payload;
    try {
      payload = JSON.parse(text);
    } catch (e) {
      console.error('event ' + name + ' could not be read: ' + String(e));
      return;
    }
    for (const [id, handler] of Array.from(m.entries())) {
      try {
        handler({ event: name, id, payload });
      } catch (e) {
        console.error(e);
      }
    }
  }

  // Items of one turn of the core, in order: ['r', id, ok, valueText] or ['e', name, payloadText].
  function __deliver(items) {
    for (const item of items) {
      try {
        if (item[0] === 'r') settle(item[1], item[2], item[3]);
        else if (item[0] === 'e') notify(item[1], item[2]);
      } catch (e) {
        console.error(e);
      }
    }
  }

  Object.defineProperty(window, '__shell', {
    value: Object.freeze({ invoke, listen, emit, __deliver }),
    writable: false,
    configurable: false,
  });

  // Lets the shell note the first frame the page draws.
  const painted = () => requestAnimationFrame(() => requestAnimationFrame(() => post({ t: 'painted' })));
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', painted, { once: true });
  else painted();
})();
