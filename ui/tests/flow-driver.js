// Drives the version flows: the catalogue is loaded on real timers (loopback HTTP), then the page's
// timers turn fake so the web helper's waits, the update loop and the running check advance on
// demand while real I/O (a patch-path request) still gets its turns.
import { vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { catalogue } from './catalogue-fixture.js'
import { ok, status } from './fake-helper.js'
import { useDialogStore } from '../src/stores/dialog.js'
import { useSystemStore } from '../src/stores/system.js'
import { useHelperStore } from '../src/stores/helper.js'
import { useEventStore } from '../src/stores/event.js'

const realTimeout = globalThis.setTimeout
const realSleep = (ms) => new Promise((resolve) => realTimeout(resolve, ms))

/** Advances fake time in steps of 10 ms, letting real I/O run, until `check()` holds. */
export async function driveUntil(check, what = 'condition', limitMs = 60_000) {
  for (let t = 0; t <= limitMs; t += 10) {
    const value = check()
    if (value) return value
    await vi.advanceTimersByTimeAsync(10)
    await realSleep(0)
  }
  throw new Error(`never came: ${what}`)
}

export async function drive(ms) {
  for (let t = 0; t < ms; t += 10) {
    await vi.advanceTimersByTimeAsync(10)
    await realSleep(0)
  }
}

/**
 * Replies of the scripted web helper by request kind: a record, a function of the message, or a
 * list taken one by one (its last element repeats).
 */
export function scripted(table) {
  return (message) => {
    const kind = Object.keys(table).find((k) => message === k || message.startsWith(k + '_'))
    if (!kind) return ok()
    const entry = table[kind]
    if (Array.isArray(entry)) return entry.length > 1 ? entry.shift() : entry[0]
    return typeof entry === 'function' ? entry(message) : entry
  }
}

export const progress = (p) => ok({ HelperProcessStatus: status({ Progress: p, BytesWritten: p * 100 }) })
export const completed = (kind, msg = 'fertig') =>
  ok({ Msg: msg, HelperProcessStatus: status({ ProcessCompleted: true, ActiveProcessStatus: kind, Progress: 1 }) })

export async function flows(options = {}) {
  const env = await catalogue(options)
  const system = useSystemStore(env.ui.pinia)
  const signals = []
  useEventStore(env.ui.pinia).$onAction(({ name, args }) => signals.push([name, ...args]))
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] })
  const dialogs = useDialogStore(env.ui.pinia)
  return {
    ...env,
    system,
    signals,
    helper: useHelperStore(env.ui.pinia),
    dialogs,
    sent: env.shell.helper.sent,
    disk(mount_point, available_space, name = 'disk') {
      env.shell.emit('diskChannel', { name, mount_point, total_space: 2 * available_space, available_space })
    },
    /** Waits for the current dialog, answers it, and tells what it asked. */
    async answer(response) {
      const shown = await driveUntil(() => dialogs.currentDialog, 'a dialog')
      const asked = { title: shown.title, message: shown.message, options: shown.options }
      dialogs.setResponseOfCurrentDialog(response)
      await drive(200)
      return asked
    },
    requests: (kind) => env.shell.helper.sent.filter((m) => m === kind || m.startsWith(kind + '_')),
    record: (message) => JSON.parse(message.slice(message.indexOf(']_') + 2)),
  }
}

/** Lets the page render what changed, on fake time. */
export async function tick() {
  await flushPromises()
  await drive(10)
}

/** The row of the version page whose title is `title`. */
export const rowIn = (root, title) =>
  [...root.querySelectorAll('#version-list .version-row')].find((r) => r.querySelector('.version-title')?.textContent === title)
