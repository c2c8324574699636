// The page side of the shell's script bridge, placed by the shell at document start in the main
// frame of every orvex://localhost page as `window.__ORVEX__`. The shell fills in the six constants
// below (JSON literals). Every operation acts on the page's own window; every call returns a promise,
// and a failed call rejects with the error text (a string). The interface reaches this object through
// ui/src/bridge/ only.
(function () {
  'use strict';
  const HANDLER = __ORVEX_HANDLER__;
  const TOKEN = __ORVEX_TOKEN__;
  const LABEL = __ORVEX_LABEL__;
  const SHELL = __ORVEX_SHELL_CMD__;
  // The window operations, each {name, takes?, answers?} (the shell's window_operations.json).
  const WINDOW_OPERATIONS = __ORVEX_WINDOW_OPERATIONS__;
  const DRAG_ATTR = 'data-orvex-drag-region';
  const FILE_DROP_EVENT = __ORVEX_FILE_DROP_EVENT__;

  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers[HANDLER];
  if (!handler || window.__ORVEX__) return;
  const post = handler.postMessage.bind(handler);

  let nextCallback = 1;
  // The JSON text travels with the sender's token, which only this script knows.
  function postText(text) {
    return post([TOKEN, text]);
  }
  function errorText(e) {
    return e && typeof e.message === 'string' ? e.message : String(e);
  }
  function call(cmd, args) {
    const callback = nextCallback;
    nextCallback += 2;
    // JSON.stringify leaves out members whose value is undefined: such an argument is absent.
    const msg = Object.assign({}, args || {}, { cmd: cmd, callback: callback, error: callback + 1 });
    let text;
    try {
      text = JSON.stringify(msg);
    } catch (e) {
      return Promise.reject(errorText(e));
    }
    return postText(text).then(
      (reply) => {
        const r = JSON.parse(reply);
        if (Object.prototype.hasOwnProperty.call(r, 'err')) throw r.err;
        return r.ok;
      },
      (e) => {
        throw errorText(e);
      },
    );
  }
  function op(name, args) {
    return call(SHELL, Object.assign({}, args || {}, { op: name }));
  }
  const none = () => undefined;

  // Page-local listener table, fed by the shell through __ORVEX_EMIT__.
  const listeners = new Map();
  let nextListener = 1;
  function listen(name, fn) {
    if (typeof fn !== 'function') return Promise.reject('event handler must be a function');
    const id = nextListener++;
    let table = listeners.get(name);
    if (!table) {
      table = new Map();
      listeners.set(name, table);
    }
    table.set(id, fn);
    const unlisten = () => {
      const t = listeners.get(name);
      if (t && t.delete(id) && t.size === 0) listeners.delete(name);
    };
    return Promise.resolve(unlisten);
  }
  function emit(e) {
    const table = listeners.get(e.event);
    if (!table) return;
    for (const [id, fn] of Array.from(table)) {
      if (!table.has(id)) continue; // removed by an earlier handler of this event
      try {
        fn({ event: e.event, payload: e.payload, windowLabel: e.windowLabel, id: id });
      } catch (err) {
        console.error(err);
      }
    }
  }

  // One wrapper per window operation of the list: the members it takes are picked from its one
  // argument (setSize: the inner size in logical pixels; innerSize answers physical ones), and an
  // operation that answers nothing resolves with nothing.
  function windowOperations() {
    const w = { label: LABEL };
    for (const o of WINDOW_OPERATIONS) {
      const name = 'window.' + o.name;
      const args = (arg) => (o.takes ? Object.fromEntries(o.takes.map((k) => [k, arg && arg[k]])) : undefined);
      w[o.name] = o.answers ? (arg) => op(name, args(arg)) : (arg) => op(name, args(arg)).then(none);
    }
    return Object.freeze(w);
  }

  function decodeBase64(b64) {
    const bin = atob(b64);
    const out = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  }

  const api = {
    // A command of the native command table: its JSON answer, or its error text.
    invoke: (cmd, args) => call(String(cmd), args),
    // The listener is in force at once (a page-local table), so an event emitted right after the
    // call cannot be missed. Resolves to the unlisten function.
    event: Object.freeze({ listen: listen }),
    window: windowOperations(),
    // A primary-button press whose event target itself carries this attribute moves the window.
    dragRegionAttribute: DRAG_ATTR,
    // Entries {path, name, children?, isSymlink?} in the file system's order; links are marked and
    // never followed into, and a recursive listing of a link rejects.
    fs: Object.freeze({
      exists: (path) => op('fs.exists', { path: path }),
      readTextFile: (path) => op('fs.readTextFile', { path: path }),
      readBinaryFile: (path) => op('fs.readBinaryFile', { path: path }).then(decodeBase64),
      readDir: (path, options) =>
        op('fs.readDir', { path: path, recursive: !!(options && options.recursive) }),
    }),
    path: Object.freeze({
      sep: '/',
      join: (...parts) => op('path.join', { parts: parts }),
      localDataDir: () => op('path.localDataDir'),
      tempDir: () => op('path.tempDir'),
      extname: (path) => op('path.extname', { path: path }),
    }),
    // A path, a list of paths (multiple), or null when the user cancelled.
    dialog: Object.freeze({ open: (options) => op('dialog.open', { options: options || {} }) }),
    notification: Object.freeze({
      isPermissionGranted: () => op('notification.isPermissionGranted'),
      requestPermission: () => op('notification.requestPermission'),
      send: (options) => {
        const o = typeof options === 'string' ? { title: options } : options || {};
        op('notification.send', { title: o.title, body: o.body }).catch((e) => console.error(e));
      },
    }),
    process: Object.freeze({ exit: (code) => op('process.exit', { code: code === undefined ? 0 : code }).then(none) }),
    app: Object.freeze({
      getVersion: () => op('app.getVersion'),
      getName: () => op('app.getName'),
    }),
    cli: Object.freeze({ getMatches: () => op('cli.getMatches') }),
    // Sends one raw text over the bridge, as it stands (tests of the shell's input checks).
    postRaw: (text) => postText(text),
    // Files dropped on a window arrive as this event, to that window only: the paths as payload.
    FILE_DROP_EVENT: FILE_DROP_EVENT,
  };
  Object.defineProperty(window, '__ORVEX__', { value: Object.freeze(api), enumerable: false });
  Object.defineProperty(window, '__ORVEX_EMIT__', { value: emit, enumerable: false });

  // A primary-button press on an element that itself carries the attribute moves the window.
  window.addEventListener(
    'mousedown',
    (e) => {
      if (e.button !== 0 || !(e.target instanceof Element) || !e.target.hasAttribute(DRAG_ATTR)) return;
      e.preventDefault();
      op('window.startDragging').catch(none);
    },
    true,
  );

  // Events the shell queued while the page loaded arrive once the page's own scripts (modules
  // included) have run and registered their listeners.
  const ready = () => op('bridge.ready').catch(none);
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', ready, { once: true });
  } else {
    ready();
  }
})();
