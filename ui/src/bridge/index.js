// The one module that touches the shell's script interface (window.__ORVEX__). Everything else gets
// the object made here by injection (see src/context.js).
import { EVENTS, RESERVED_KEYS, WINDOW_OPERATIONS, operationArgs } from './commands.js'

export { EVENTS }

/**
 * @typedef {{width: number, height: number}} Size
 * @typedef {{path: string, name: string, children?: Entry[], isSymlink?: true}} Entry
 */

/** Wraps a shell script interface (the real global or the fake one of the tests). */
export function createBridge(shell) {
  if (!shell) throw new Error('the shell script interface is missing')

  /** Invokes one command of the native table; resolves with its answer, rejects with its error text. */
  function invoke(cmd, args = {}) {
    for (const key of RESERVED_KEYS) {
      if (Object.prototype.hasOwnProperty.call(args, key)) {
        return Promise.reject(`argument key ${key} is reserved by the bridge`)
      }
    }
    return shell.invoke(cmd, args)
  }

  /**
   * Listens to a native event; the handler gets the payload. The registration is in force when this
   * returns (before the promise settles), so an invoke made right after cannot outrun it.
   * @returns {Promise<() => void>} the unlisten function
   */
  function listen(name, handler) {
    return shell.event.listen(name, (event) => handler(event?.payload))
  }

  const w = shell.window
  return {
    invoke,
    listen,
    dragRegionAttribute: shell.dragRegionAttribute ?? 'data-orvex-drag-region',
    // One wrapper per operation of the shell's list (setSize takes the inner size in logical
    // pixels, innerSize answers physical ones).
    window: {
      label: w.label,
      ...Object.fromEntries(
        WINDOW_OPERATIONS.map((o) => [o.name, o.takes ? (arg) => w[o.name](operationArgs(o, arg)) : () => w[o.name]()]),
      ),
    },
    fs: {
      exists: (path) => shell.fs.exists(path),
      readTextFile: (path) => shell.fs.readTextFile(path),
      readBinaryFile: (path) => shell.fs.readBinaryFile(path),
      /** @returns {Promise<Entry[]>} in the file system's order */
      readDir: (path, options) => shell.fs.readDir(path, options),
    },
    path: {
      sep: shell.path.sep,
      join: (...parts) => shell.path.join(...parts),
      localDataDir: () => shell.path.localDataDir(),
      tempDir: () => shell.path.tempDir(),
      extname: (path) => shell.path.extname(path),
    },
    dialog: { open: (options) => shell.dialog.open(options) },
    notification: {
      isPermissionGranted: () => shell.notification.isPermissionGranted(),
      requestPermission: () => shell.notification.requestPermission(),
      send: (options) => shell.notification.send(options),
    },
    process: { exit: (code) => shell.process.exit(code) },
    app: { getVersion: () => shell.app.getVersion() },
    cli: { getMatches: () => shell.cli.getMatches() },
  }
}

/** The bridge of the page the script runs in. */
export function pageBridge() {
  return createBridge(globalThis.window?.__ORVEX__)
}
