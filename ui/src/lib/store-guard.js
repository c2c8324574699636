// Each store changes only its own state: another store, a component or a page reads it and asks the
// owning store's actions to change it. In DEV (and in the tests) every write to a store's state is
// traced to the module that made it, and a write from another store's module or from a component is
// recorded as a fault. The trace rests on Vue's debug hook, which production builds leave out.
import { isRef, toRaw, watch } from 'vue'

// The faults seen so far in this page (the tests look at them after each test); bounded, so that a
// fault repeated in a loop of the dev server does not grow it without end.
export const storeWriteFaults = []
const MAX_FAULTS = 100

// The file of a stack frame (a path or a URL of the dev server, with its query left off).
const FRAME_FILE = /(\/[^\s()?]*\.(?:js|vue))(?:\?[^\s():]*)?:\d+:\d+/

// The module a stack frame runs in, as a path below the interface's src folder (the last one in the
// path: the checkout itself may sit below a folder of that name); null outside it.
function moduleOf(line) {
  const file = FRAME_FILE.exec(line)?.[1]
  if (!file || file.includes('/node_modules/')) return null
  const at = file.lastIndexOf('/src/')
  return at < 0 ? null : file.slice(at + '/src/'.length)
}

/**
 * Who a module of src writes for: the store it defines ("version" for version.js and the version
 * flows in version/), `null` for the shared helpers of lib/ (they act for whoever calls them), and
 * "component" for every other module (components, pages, the app's start-up), which owns no state.
 */
export function writerOf(module) {
  if (module.startsWith('lib/')) return null
  const store = /^stores\/([\w-]+)(?:\.js|\/)/.exec(module)
  return store ? store[1] : 'component'
}

// The store name of a store id: "downloadStore" and "download" are both the store of download.js.
const ownerOf = (id) => id.replace(/Store$/, '')

// The first writer in the stack that is no shared helper; null when no module of src is in it (the
// tests arranging state, pinia's own work).
function writerInStack() {
  const limit = Error.stackTraceLimit
  Error.stackTraceLimit = 60
  const stack = new Error().stack ?? ''
  Error.stackTraceLimit = limit
  for (const line of stack.split('\n').slice(1)) {
    const module = moduleOf(line)
    if (!module || module === 'lib/store-guard.js') continue
    const writer = writerOf(module)
    if (writer !== null) return { writer, module, stack }
  }
  return null
}

// One object may sit in the state of several stores (an entry of a store's list held by another
// as its chosen one); a write is its writer's own when any store of the writer holds the object.
// The stores whose state a write touched are collected in the synchronous part of the write and
// judged after it.
let pending = null
function judge() {
  const writes = pending
  pending = null
  for (const [target, byWriter] of writes) {
    for (const { writer, module, key, stores, stack } of byWriter.values()) {
      if ([...stores.keys()].some((id) => ownerOf(id) === writer)) continue
      const fault = `${module} writes ${[...stores].map(([id, state]) => `${id}.${memberOf(state, target, key)}`).join(', ')}`
      if (storeWriteFaults.length < MAX_FAULTS) storeWriteFaults.push({ fault, stack })
      console.error(`store write fault: ${fault}`)
    }
  }
}

function recordWrite(id, state, { target, key }) {
  const found = writerInStack()
  if (!found) return
  if (!pending) {
    pending = new Map()
    queueMicrotask(judge)
  }
  if (!pending.has(target)) pending.set(target, new Map())
  const byWriter = pending.get(target)
  const name = `${found.module}:${String(key)}`
  if (!byWriter.has(name)) byWriter.set(name, { ...found, key, stores: new Map() })
  byWriter.get(name).stores.set(id, state)
}

// A write to a member's ref is named after the member, one inside an object after its key.
function memberOf(state, target, key) {
  const raw = toRaw(state)
  const member = Object.keys(raw).find((name) => isRef(raw[name]) && toRaw(raw[name]) === target)
  return member ?? `…${String(key)}`
}

/** The pinia plugin: watches each store's state for writes from outside its own modules. */
export function storeWriteGuard() {
  return ({ store, pinia }) => {
    const id = store.$id
    watch(() => pinia.state.value[id], () => {}, {
      deep: true,
      flush: 'sync',
      onTrigger: (event) => recordWrite(id, pinia.state.value[id], event),
    })
  }
}
