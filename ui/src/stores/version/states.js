// The one place that knows each version's state, and the gate every action on a version passes,
// whichever door it came through (the side bar, a row, the update notice, the tray through
// eventStore, the re-login timer). An action is run, refused with a line that names the version
// and its state, or ignored while the same action on that version still waits for its reply.
import { computed, reactive } from 'vue'
import { HelperReply, HelperRequestState, HelperStatusCode } from '../../lib/helper-protocol.js'
import { isEmptyRecord } from '../../lib/versions.js'

export const VersionState = Object.freeze({
  IDLE: 'idle',
  DOWNLOADING: 'downloading',
  PAUSED: 'paused',
  PATCHING: 'patching',
  DELETING: 'deleting',
  RUNNING: 'running',
})

export const VersionAction = Object.freeze({
  START: 'start',
  DOWNLOAD: 'download',
  PATCH: 'patch',
  UPDATE: 'update',
  DELETE: 'delete',
  PAUSE: 'pause',
  CONTINUE: 'continue',
  CANCEL: 'cancel',
})

const S = VersionState
const A = VersionAction

// The states in which each action may act on its version.
const allowedIn = Object.freeze({
  [A.START]: [S.IDLE],
  [A.DOWNLOAD]: [S.IDLE],
  [A.PATCH]: [S.IDLE],
  [A.UPDATE]: [S.IDLE],
  [A.DELETE]: [S.IDLE],
  [A.PAUSE]: [S.DOWNLOADING, S.PATCHING],
  [A.CONTINUE]: [S.PAUSED],
  [A.CANCEL]: [S.DOWNLOADING, S.PAUSED, S.PATCHING],
})

const stateWords = Object.freeze({
  [S.IDLE]: 'is idle',
  [S.DOWNLOADING]: 'is being downloaded',
  [S.PAUSED]: 'is paused',
  [S.PATCHING]: 'is being patched',
  [S.DELETING]: 'is being deleted',
  [S.RUNNING]: 'is running',
})

/** The line that refuses `action` on the version `name` in `state`. */
export function refusalLine(action, name, state) {
  const head = action === A.START ? 'stop starting process' : 'stop ' + action
  return `${head} -> ${name} ${stateWords[state]}`
}

// What a claim makes of its versions' state while it is on its way.
const claimState = Object.freeze({ [A.START]: S.RUNNING, [A.DOWNLOAD]: S.DOWNLOADING, [A.PATCH]: S.PATCHING, [A.DELETE]: S.DELETING })

/**
 * @param {object} shared the version store's flags and entries, the stores it calls, and
 *   `nameOf`: the installation an entry stands for (its folder name), or undefined
 */
export function versionStates({
  isDownloading, isPaused, isPatching, isRunning, download_version, running_version, pendingActions, helper, dialogs, nameOf,
}) {
  const keyOf = (entry) => {
    const name = nameOf(entry)
    return name === undefined ? undefined : entry.type + ':' + name
  }
  const same = (a, b) => keyOf(a) !== undefined && keyOf(a) === keyOf(b)

  // Requests on their way: a start until its process id, a download or patch until the web
  // helper's reply, a delete until its reply. In the snapshot: a page reloaded before a reply came
  // learns from them what may have happened meanwhile (version/unseen.js).
  const claims = pendingActions
  // The versions of the patch the web helper runs (from, to); unknown after a page reload.
  let patchEntries = null

  // The web helper's process as the flags tell it, for an action that names no version.
  function processState() {
    if (isPatching.value) return S.PATCHING
    if (isDownloading.value) return isPaused.value ? S.PAUSED : S.DOWNLOADING
    return S.IDLE
  }

  /** The state of the installation `entry` stands for; without an entry, the web helper's process. */
  function stateOf(entry) {
    if (keyOf(entry) === undefined) return processState()
    if (isRunning.value && !isEmptyRecord(running_version.value) && same(entry, running_version.value)) return S.RUNNING
    const claimed = claims.value.find((c) => c.entries.some((e) => same(e, entry)))
    if (claimed) return claimState[claimed.action]
    if (isPatching.value) {
      // A patch this page did not start (a reload came between) may be patching any installation.
      const patched = patchEntries ? patchEntries.some((e) => same(e, entry)) : entry.isInstalled === true
      if (patched) return S.PATCHING
    }
    if (isDownloading.value && !isPatching.value && same(entry, download_version.value)) {
      return isPaused.value ? S.PAUSED : S.DOWNLOADING
    }
    return S.IDLE
  }

  /** True when `action` may act on every one of `entries`; else logs the refusal of the first. */
  function admit(action, entries) {
    // One product at a time, whichever version it runs.
    if (action === A.START && (isRunning.value || claims.value.some((c) => c.action === A.START))) {
      console.log('stop starting process -> app is already running')
      return false
    }
    for (const entry of entries.length > 0 ? entries : [undefined]) {
      const state = stateOf(entry)
      if (allowedIn[action].includes(state)) continue
      console.log(refusalLine(action, nameOf(entry) ?? 'the process', state))
      return false
    }
    return true
  }

  /**
   * The point of no return of a start, download, patch or delete: admitted and claimed at once (no
   * wait between), so two doors cannot both pass. Answers the settle function, called with the
   * reply (or the process id), or null when refused.
   */
  function begin(action, entries, detail = {}) {
    if (!admit(action, entries)) return null
    const claim = { action, entries, ...detail }
    claims.value.push(claim)
    const process = action === A.DOWNLOAD || action === A.PATCH
    if (process) isDownloading.value = true
    if (action === A.PATCH) {
      isPatching.value = true
      patchEntries = entries
    }
    return (reply) => settle(claim, reply)
  }

  /** Ends the claim `claim` with the reply it got (none: it was refused or lost). */
  function settle(claim, reply) {
    const at = claims.value.indexOf(claim)
    if (at >= 0) claims.value.splice(at, 1)
    const { action } = claim
    if (action !== A.DOWNLOAD && action !== A.PATCH) return
    if (reply?.[HelperReply.StatusCode] === HelperStatusCode.OK) return
    // Refused: only this claim goes; the flags stay while another request is on its way or the
    // web helper runs or rests a process.
    const running = helper().activeProcessType
    const underWay = (kind) => claims.value.some((c) => c.action === kind)
    const anyProcess = underWay(A.DOWNLOAD) || underWay(A.PATCH)
    if (!anyProcess && running === HelperRequestState.NONE && !isPaused.value) isDownloading.value = false
    if (action === A.PATCH && !underWay(A.PATCH) && running !== HelperRequestState.PATCHING) isPatching.value = false
  }

  // The user's actions from the click to their reply (or the declined question), by version and
  // kind: the same action clicked again meanwhile (a double click, the side bar beside a row)
  // starts nothing, and the held versions' buttons wait. Per page life: never in the snapshot.
  const held = reactive(new Map())
  async function hold(kind, entries, run) {
    const keys = [...new Set(entries.map(keyOf).filter((k) => k !== undefined))]
    const busy = keys.find((k) => held.get(k)?.has(kind))
    if (busy) {
      console.log('ignored while the same action is under way: ' + kind + ' of ' + busy)
      return undefined
    }
    for (const k of keys) {
      if (!held.has(k)) held.set(k, new Set())
      held.get(k).add(kind)
    }
    try {
      return await run()
    } finally {
      for (const k of keys) {
        held.get(k).delete(kind)
        if (held.get(k).size === 0) held.delete(k)
      }
    }
  }
  // A question of a held action covers the page: every version waits for its answer.
  const asking = computed(() => held.size > 0 && Boolean(dialogs().currentDialog))
  const isHeld = (entry) => asking.value || held.has(keyOf(entry))

  return { stateOf, admit, begin, settle, same, hold, isHeld }
}
