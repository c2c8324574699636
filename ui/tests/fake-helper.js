// A scripted web helper behind the fake shell's relay commands, and a small file tree for the
// shell's file operations. Replies are emitted on timers, so tests with fake timers decide when they
// arrive (late, split, never).
import { createFakeShell } from '../src/bridge/fake.js'

export const ok = (extra = {}) => ({ StatusCode: 0, Msg: 'ok', ...extra })
export const status = (fields = {}) => ({
  ProcessCompleted: false,
  ActiveProcessStatus: 1,
  CanBeCanceled: true,
  CanBePaused: true,
  BytesWritten: 0,
  TotalBytes: 100,
  Speed: 0,
  Progress: 0,
  Msg: '',
  ...fields,
})

/**
 * @param {object} [options]
 * @param {string|null} [options.start] the "helperReadyChannel" answer to each start; null: none
 * @param {(message: string) => (object|string|Array<{text: string, after?: number}>|undefined)} [options.reply]
 *   the reply to one request: a record (sent as JSON), a raw text, a list of pieces with their delay,
 *   or undefined for none. Default: {StatusCode: 0} for every request.
 * @param {number} [options.delay] ms until a reply or start answer is emitted
 * @param {Record<string, Function>} [options.commands] further command handlers
 */
export function createHelperShell({ start = '[HELPER_READY]', reply = () => ok(), delay = 1, commands = {}, ...shellOptions } = {}) {
  const sent = []
  const starts = []
  let shell
  const later = (ms, fn) => setTimeout(fn, ms)
  shell = createFakeShell({
    ...shellOptions,
    commands: {
      start_async_thread: ({ message }) => {
        starts.push(message)
        const answer = typeof start === 'function' ? start(starts.length) : start
        if (answer !== null) later(delay, () => shell.emit('helperReadyChannel', answer))
        return null
      },
      channel_to_backend: ({ message }) => {
        sent.push(message)
        if (message.includes('[STOP_HELPER_PROCESS]')) return null
        const answer = reply(message)
        if (answer === undefined) return null
        const pieces = Array.isArray(answer)
          ? answer
          : [{ text: typeof answer === 'string' ? answer : JSON.stringify(answer), after: delay }]
        for (const piece of pieces) later(piece.after ?? delay, () => shell.emit('channelToFrontend', piece.text))
        return null
      },
      ...commands,
    },
  })
  shell.helper = { sent, starts }
  return shell
}

/**
 * Gives the fake shell a file tree: `files` maps absolute paths to contents; folders follow from the
 * paths (and `dirs` adds empty ones). readDir lists in insertion order, recursively on request.
 */
export function withFileTree(shell, files = {}, dirs = []) {
  Object.assign(shell.fs.files, files)
  const folders = new Set(dirs)
  const allPaths = () => [...Object.keys(shell.fs.files), ...folders]
  const isDir = (path) => folders.has(path) || allPaths().some((p) => p.startsWith(path + '/'))
  const childrenOf = (path, recursive) => {
    const names = []
    for (const p of allPaths()) {
      if (!p.startsWith(path + '/')) continue
      const name = p.slice(path.length + 1).split('/')[0]
      if (!names.includes(name)) names.push(name)
    }
    return names.map((name) => {
      const full = `${path}/${name}`
      const entry = { path: full, name }
      if (isDir(full)) entry.children = recursive ? childrenOf(full, true) : []
      return entry
    })
  }
  shell.fs.readDir = (path, options = {}) =>
    isDir(path) ? Promise.resolve(childrenOf(path, options.recursive === true)) : Promise.reject(`not a folder: ${path}`)
  shell.fs.exists = (path) => Promise.resolve(path in shell.fs.files || isDir(path))
  shell.addFolder = (path) => folders.add(path)
  return shell
}
