// The page side of the command bridge. Injected into the main frame of every
// page of the program's own origin, after qwebchannel.js. The invoke key is
// substituted per run and lives only in this closure.
(function () {
  'use strict';
  if (window.top !== window || location.protocol !== 'app:' || location.host !== 'main') return;
  if (window.brindle) return;

  const KEY = '@BRINDLE_INVOKE_KEY@';
  const pending = new Map();
  const handlers = new Map();
  let seq = 0;
  let nextHandlerId = 0;
  let channelObject = null;
  let markReady;
  const ready = new Promise((resolve) => { markReady = resolve; });

  function deliver(name, payloadText) {
    let payload = null;
    try { payload = JSON.parse(payloadText); } catch (_) { return; }
    for (const entry of Array.from(handlers.values())) {
      if (entry.event !== name) continue;
      try { entry.handler({ event: name, payload }); } catch (e) { setTimeout(() => { throw e; }); }
    }
  }

  function connect() {
    if (typeof qt === 'undefined' || !qt.webChannelTransport) return false;
    new QWebChannel(qt.webChannelTransport, (channel) => {
      channelObject = channel.objects.bridge;
      channelObject.reply.connect((id, ok, payload) => {
        const p = pending.get(id);
        if (!p) return;
        pending.delete(id);
        if (!ok) { p.reject(String(payload)); return; }
        let value;
        try { value = JSON.parse(payload); } catch (e) { p.reject(String(e)); return; }
        p.resolve(value);
      });
      channelObject.nativeEvent.connect(deliver);
      markReady();
      window.dispatchEvent(new Event('brindle-ready'));
    });
    return true;
  }

  function invoke(cmd, args = {}) {
    return ready.then(() => new Promise((resolve, reject) => {
      let text;
      try { text = JSON.stringify(args === undefined ? {} : args); } catch (e) { reject(String(e)); return; }
      const id = ++seq;
      pending.set(id, { resolve, reject });
      channelObject.invoke(KEY, id, String(cmd), text);
    }));
  }

  function listen(event, handler) {
    const id = ++nextHandlerId;
    // Registered before the native side starts sending, so no event that
    // follows the registration is missed.
    handlers.set(id, { event: String(event), handler });
    return invoke('plugin:event|listen', { event: String(event), handler: id }).then(
      () => () => {
        if (!handlers.delete(id)) return Promise.resolve();
        return invoke('plugin:event|unlisten', { event: String(event), eventId: id });
      },
      (e) => { handlers.delete(id); throw e; });
  }

  function emit(event, payload) {
    return invoke('plugin:event|emit', { event: String(event), payload: payload === undefined ? null : payload });
  }

  Object.defineProperty(window, 'brindle', {
    value: Object.freeze({ invoke, listen, emit }),
    writable: false, configurable: false, enumerable: false,
  });

  // Links that open in a new window go to the system's handler instead of
  // navigating the web view.
  window.addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const a = e.target && e.target.closest ? e.target.closest('a') : null;
    if (!a || !a.href) return;
    if (!(a.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    let url;
    try { url = new URL(a.href); } catch (_) { return; }
    if (!['http:', 'https:', 'mailto:', 'tel:'].includes(url.protocol)) return;
    e.preventDefault();
    invoke('plugin:opener|open_url', { url: url.href }).catch(() => {});
  });

  window.alert = (message) => {
    invoke('plugin:dialog|message', { message: String(message) }).catch(() => {});
  };
  window.confirm = (message) => invoke('plugin:dialog|confirm', { message: String(message) });

  if (!connect()) {
    document.addEventListener('DOMContentLoaded', () => { connect(); }, { once: true });
  }
})();
