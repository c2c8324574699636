import commandList from '../../../src/protocol/commands.json' with { type: 'json' }
import eventList from '../../../src/protocol/events.json' with { type: 'json' }
import windowList from '../../../src/shell/window_operations.json' with { type: 'json' }

// The command table as the interface sees it: each command with the arguments it reads, in its
// reading order, and their kinds ('text', 'boolean', 'u32', 'textPair': an array of two texts), by
// the one list the native rows are made of (src/protocol/commands.json). The calling window and
// managed state are implicit and never sent.
export const COMMANDS = Object.freeze(
  Object.fromEntries(commandList.commands.map(({ name, args }) => [name, Object.freeze(Object.fromEntries(args))])),
)

// Events the native side emits to the pages, by the one list the native side's events.hpp is made
// of; each key is the native name in camel case (file_drop: fileDrop).
const camelCase = (name) => name.replace(/_([a-z])/g, (_, c) => c.toUpperCase())
// A name outside the list is a slip in the interface, not an event that never comes: it throws.
export const EVENTS = new Proxy(
  Object.freeze(Object.fromEntries(eventList.events.map(({ name, text }) => [camelCase(name), text]))),
  {
    get(events, key) {
      if (typeof key === 'symbol' || key in events) return events[key]
      throw new Error(`no event ${key} in the list of events`)
    },
  },
)

// The window operations of the shell's script interface, each {name, takes?, answers?}, by the one
// list the shell's rows follow (src/shell/window_operations.json).
export const WINDOW_OPERATIONS = Object.freeze(windowList.operations.map((o) => Object.freeze({ ...o })))

// The members an operation takes, picked from its one argument.
export const operationArgs = ({ takes }, arg) =>
  takes ? Object.fromEntries(takes.map((key) => [key, arg?.[key]])) : undefined

// Keys the bridge message reserves for itself.
export const RESERVED_KEYS = Object.freeze(['cmd', 'callback', 'error'])
