// What the test drivers call inside the extension: each function talks to a
// native host through the browser's own runtime API and returns plain data,
// so the drivers see exactly what an extension sees.
'use strict';

const api = globalThis.browser ?? globalThis.chrome;

// Firefox puts a port's error on the port; Chromium on runtime.lastError.
function portError(port) {
  return port.error?.message ?? api.runtime.lastError?.message ?? null;
}

globalThis.harness = {
  // { name, version } of the browser, as an extension would send them.
  async browserInfo() {
    if (api.runtime.getBrowserInfo) {
      const info = await api.runtime.getBrowserInfo();
      return { name: info.name, version: info.version };
    }
    const match = /(?:Headless)?Chrome\/([\d.]+)/.exec(navigator.userAgent);
    return { name: 'Chromium', version: match ? match[1] : 'unknown' };
  },

  // One runtime.sendNativeMessage. `pad` adds a key holding that many 'x',
  // built here so that large requests do not cross the driver's channel.
  async oneShot(host, message, pad) {
    if (pad) message = { ...message, [pad.key]: 'x'.repeat(pad.bytes) };
    const started = performance.now();
    try {
      const answer = await api.runtime.sendNativeMessage(host, message);
      return { ok: true, answer, ms: performance.now() - started };
    } catch (e) {
      return { ok: false, error: String(e?.message ?? e), ms: performance.now() - started };
    }
  },

  // Repeated one-shot round trips; returns each one's duration in ms.
  async oneShotTimes(host, message, count) {
    const times = [];
    for (let i = 0; i < count; i++) {
      const started = performance.now();
      await api.runtime.sendNativeMessage(host, message);
      times.push(performance.now() - started);
    }
    return times;
  },

  // One runtime.connectNative port carrying `messages`: 'sequential' sends
  // each after the answer to the one before, 'burst' posts them all at once.
  // The port is disconnected by the extension once every answer is in.
  // `keepAnswers` false keeps only a count (for benchmarks).
  portRun(host, messages, mode, keepAnswers = true) {
    return new Promise((resolve) => {
      const answers = [];
      let count = 0;
      let next = 0;
      const port = api.runtime.connectNative(host);
      const started = performance.now();
      const finish = (result) => resolve({ count, answers, ms: performance.now() - started, ...result });
      port.onDisconnect.addListener(() => finish({ disconnectedBy: 'host', error: portError(port) }));
      port.onMessage.addListener((answer) => {
        count++;
        if (keepAnswers) answers.push(answer);
        if (count === messages.length) {
          port.disconnect();
          finish({ disconnectedBy: 'extension', error: null });
        } else if (mode === 'sequential') {
          port.postMessage(messages[next++]);
        }
      });
      if (messages.length === 0) {
        port.disconnect();
        finish({ disconnectedBy: 'extension', error: null });
      } else if (mode === 'sequential') {
        port.postMessage(messages[next++]);
      } else {
        for (const m of messages) port.postMessage(m);
      }
    });
  },

  // A port to a host that is expected to end by itself: what arrived before
  // the browser reported the port closed, and the error it gave.
  portUntilClosed(host, messages) {
    return new Promise((resolve) => {
      const answers = [];
      const port = api.runtime.connectNative(host);
      port.onMessage.addListener((answer) => answers.push(answer));
      port.onDisconnect.addListener(() => resolve({ answers, error: portError(port) }));
      for (const m of messages) port.postMessage(m);
    });
  },
};
