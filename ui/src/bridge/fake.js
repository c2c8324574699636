// A stand-in for the shell's script interface with the same surface, for tests and tools. Commands
// are answered by a table of handlers; every call, window operation and exit is recorded; events are
// emitted by the test. Arguments travel through JSON as on the real bridge, so an undefined member
// arrives absent, and a command missing one of its keys is rejected with the native table's text.
import { COMMANDS, WINDOW_OPERATIONS, operationArgs } from './commands.js'

const FAKE_CIPHER_PREFIX = 'fake-cipher:'

// Reversible stand-in for the native string cipher; only its own texts decrypt.
export const fakeCipher = {
  encrypt: (value) => FAKE_CIPHER_PREFIX + btoa(String.fromCharCode(...new TextEncoder().encode(value))),
  decrypt(value) {
    if (typeof value !== 'string' || !value.startsWith(FAKE_CIPHER_PREFIX)) throw 'invalid enciphered text'
    const bytes = Uint8Array.from(atob(value.slice(FAKE_CIPHER_PREFIX.length)), (c) => c.charCodeAt(0))
    return new TextDecoder().decode(bytes)
  },
}

function defaultHandlers(state) {
  return {
    get_startup_value: () => state.startupValue,
    set_startup_value: () => {
      state.startupValue = true
      return null
    },
    encrypt_string: ({ value }) => fakeCipher.encrypt(value),
    decrypt_string: ({ value }) => fakeCipher.decrypt(value),
  }
}

function normalise(parts) {
  const joined = parts.filter((p) => p !== '').join('/')
  const out = []
  for (const seg of joined.split('/')) {
    if (seg === '' || seg === '.') continue
    if (seg === '..') out.pop()
    else out.push(seg)
  }
  return (joined.startsWith('/') ? '/' : '') + out.join('/')
}

// The window surface, one member per operation of the shell's list: an operation that answers gets
// its answer from the options, any other is recorded with the members it takes.
function fakeWindow(options, op) {
  const answers = {
    isResizable: () => Promise.resolve(options.resizable ?? false),
    innerSize: () => Promise.resolve(options.innerSize ?? { width: 1280, height: 720 }),
  }
  const window = { label: options.label ?? 'main' }
  for (const o of WINDOW_OPERATIONS) {
    if (o.answers && !answers[o.name]) throw new Error(`the fake shell has no answer for window.${o.name}`)
    window[o.name] = o.answers ? answers[o.name] : (arg) => op(`window.${o.name}`, operationArgs(o, arg))
  }
  for (const name of Object.keys(answers)) {
    if (!WINDOW_OPERATIONS.some((o) => o.name === name)) throw new Error(`window.${name} is no operation of the shell`)
  }
  return window
}

/**
 * @param {object} [options]
 * @param {string} [options.label] window label
 * @param {Record<string, Function>} [options.commands] handlers by command name, given the arguments
 * @param {boolean} [options.skipUpdate] the command-line switch
 * @param {boolean} [options.startupValue] the native start-up flag
 */
export function createFakeShell(options = {}) {
  const state = { startupValue: options.startupValue ?? false }
  const handlers = { ...defaultHandlers(state), ...(options.commands ?? {}) }
  const listeners = new Map()
  const calls = []
  const ops = []
  const op = (name, value) => {
    ops.push(value === undefined ? name : { op: name, value })
    return Promise.resolve(value === undefined ? undefined : value)
  }

  const shell = {
    state,
    calls,
    ops,
    // Calls of one command, their arguments as the native side received them.
    callsOf: (cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.args),
    // Emits a native event to this window's listeners.
    emit(name, payload) {
      for (const handler of [...(listeners.get(name) ?? [])]) {
        handler({ event: name, payload, windowLabel: shell.window.label })
      }
    },
    listenerCount: (name) => listeners.get(name)?.size ?? 0,

    invoke(cmd, args = {}) {
      const received = JSON.parse(JSON.stringify(args ?? {}))
      calls.push({ cmd, args: received })
      const params = COMMANDS[cmd]
      if (!params) return Promise.reject(`command ${cmd} not found`)
      for (const key of Object.keys(params)) {
        if (!(key in received)) {
          return Promise.reject(
            `invalid args \`${key}\` for command \`${cmd}\`: command ${cmd} missing required key ${key}`,
          )
        }
      }
      const handler = handlers[cmd]
      try {
        return Promise.resolve(handler ? handler(received, shell) : null)
      } catch (error) {
        return Promise.reject(error)
      }
    },

    event: {
      listen(name, handler) {
        if (!listeners.has(name)) listeners.set(name, new Set())
        listeners.get(name).add(handler)
        return Promise.resolve(() => listeners.get(name)?.delete(handler))
      },
    },

    window: fakeWindow(options, op),
    dragRegionAttribute: 'data-orvex-drag-region',

    fs: {
      files: options.files ?? {},
      exists: (path) => Promise.resolve(path in shell.fs.files),
      readTextFile: (path) =>
        path in shell.fs.files ? Promise.resolve(String(shell.fs.files[path])) : Promise.reject(`no such file: ${path}`),
      readBinaryFile: (path) =>
        path in shell.fs.files
          ? Promise.resolve(new TextEncoder().encode(String(shell.fs.files[path])))
          : Promise.reject(`no such file: ${path}`),
      readDir: () => Promise.resolve([]),
    },

    path: {
      sep: '/',
      join: (...parts) => Promise.resolve(normalise(parts)),
      localDataDir: () => Promise.resolve('/home/tester/.local/share'),
      tempDir: () => Promise.resolve('/tmp/orvex-0'),
      extname(path) {
        const name = path.split('/').pop()
        const dot = name.lastIndexOf('.')
        return dot > 0 ? Promise.resolve(name.slice(dot + 1)) : Promise.reject('no extension')
      },
    },

    dialog: { open: (opts) => op('dialog.open', opts).then(() => options.dialogAnswer ?? null) },

    notification: {
      isPermissionGranted: () => Promise.resolve(true),
      requestPermission: () => Promise.resolve('granted'),
      send: (opts) => {
        ops.push({ op: 'notification.send', value: opts })
      },
    },

    process: { exit: (code) => op('process.exit', code) },
    app: {
      getVersion: () => Promise.resolve(options.version ?? '0.2.8'),
      getName: () => Promise.resolve('Orvex Launcher'),
    },
    cli: {
      getMatches: () =>
        Promise.resolve({
          args: { skipUpdate: { value: options.skipUpdate ?? false, occurrences: options.skipUpdate ? 1 : 0 } },
          subcommand: null,
        }),
    },
  }
  return shell
}
