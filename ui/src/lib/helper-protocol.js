// The web helper's protocol as the interface speaks it: message kinds, the request records (members
// in the order the helper expects them), status codes and activity kinds of its replies. All of it
// comes from the one list the native side builds on too (src/protocol/helper.json).
import list from '../../../src/protocol/helper.json' with { type: 'json' }

// "PatchCreation" -> "PATCH_CREATION", as the constants below name the values.
const constantName = (name) => name.replace(/([a-z])([A-Z])/g, '$1_$2').toUpperCase()
const numbered = (names) => Object.freeze(Object.fromEntries(names.map((name, i) => [constantName(name), i])))

export const HelperMessage = Object.freeze({
  ...Object.fromEntries(list.requests.map(({ kind, text }) => [constantName(kind), text])),
  STOP_HELPER_PROCESS: list.stopHelperProcess,
})

// Answers of a helper start, the payload of "helperReadyChannel".
export const HelperStartAnswer = Object.freeze({
  READY: list.helperReady,
  DID_NOT_START: list.helperDidNotStart,
})

// The relay's reply to a request it could not write because the helper had ended.
export const HelperRequestNotWritten = list.requestNotWritten

// What the web helper client takes the helper to be doing.
export const HelperRequestState = Object.freeze({ NONE: 0, DOWNLOADING: 1, DELETING: 2, PATCHING: 3, PAUSED: 4 })

export const HelperStatusCode = numbered(list.statusCodes)

export const HelperActivityKind = numbered(list.activities)

// "ThreadAmount": the helper holds it to MIN..MAX and takes DEFAULT when it is absent.
export const HelperThreadAmount = Object.freeze({
  DEFAULT: list.threadAmount.default,
  MIN: list.threadAmount.min,
  MAX: list.threadAmount.max,
})

/** The request text: the kind alone, or the kind, "_" and the record's JSON (undefined members left out). */
export function requestText(kind, record) {
  return record === undefined ? kind : `${kind}${list.recordSeparator}${JSON.stringify(record)}`
}

const ALONE = new Set(Object.values(HelperMessage))

/**
 * What a log line may show of a request: a kind sent alone whole, else the text up to its first "_".
 * The JSON part carries the token.
 */
export function requestKind(text) {
  if (ALONE.has(text)) return text
  const cut = text.indexOf('_')
  return cut < 0 ? text : text.slice(0, cut)
}

// The record of a kind, its members in the list's order, taken from the fields given. A field the
// list does not give the kind throws: the helper would never read a misspelled member, and the
// request would go out without it.
const recordOf = (kind) => {
  const { record } = list.requests.find((r) => r.kind === kind)
  const members = new Set(record)
  return (fields) => {
    const stray = Object.keys(fields).filter((name) => !members.has(name))
    if (stray.length > 0) throw new Error(`no ${kind} request member "${stray.join('", "')}"`)
    return Object.fromEntries(record.map((member) => [member, fields[member]]))
  }
}

export const downloadRequest = recordOf('Download')
export const patchPathRequest = recordOf('PatchPath')
export const deleteRequest = recordOf('Delete')
export const continueRequest = recordOf('Continue')

// The members of the helper's records, each under its own name (HelperReply.StatusCode is
// "StatusCode"), so that a reader spells a member once, in the list. Reading a name the list does
// not hold throws, so a misspelled member fails where it is read instead of answering undefined.
const memberNames = (names) => {
  const members = Object.freeze(Object.fromEntries(names.map((name) => [name, name])))
  return new Proxy(members, {
    get(target, key) {
      if (typeof key === 'string' && !Object.hasOwn(target, key)) throw new Error(`no helper record member "${key}"`)
      return target[key]
    },
  })
}

export const HelperReply = memberNames(list.reply)
export const HelperProcessStatus = memberNames(list.processStatus)
