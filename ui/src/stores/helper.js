// Client of the web helper: starts it on demand, sends one request at a time through the pipe
// (lib/helper-pipe.js) and waits for its reply, keeps its own idea of what the helper is doing, and
// polls the helper's progress while a process runs.
import { defineStore, getActivePinia } from 'pinia'
import { ref } from 'vue'
import { useOrvex } from '../context.js'
import { createMutex } from '../lib/mutex.js'
import { sleep } from '../lib/time.js'
import { HelperPipeTiming, createHelperPipe, readReply } from '../lib/helper-pipe.js'
import {
  HelperActivityKind,
  HelperMessage,
  HelperProcessStatus,
  HelperReply,
  HelperRequestState,
  HelperStartAnswer,
  HelperStatusCode,
  HelperThreadAmount,
  requestKind,
  requestText,
} from '../lib/helper-protocol.js'
import { useEventStore } from './event.js'
import { restartAfterReload } from '../lib/persistence.js'

export const DEFAULT_THREAD_AMOUNT = HelperThreadAmount.DEFAULT
export const THREAD_AMOUNT_KEY = 'used-thread-amount'
export const CURRENT_DOWNLOAD_DIR_KEY = 'current-download-dir'

export const HelperTiming = Object.freeze({ ...HelperPipeTiming, LOOP_PAUSE_MS: 500 })

const ignore = () => {}

const STORE_ID = 'helperStore'

export const useHelperStore = defineStore(STORE_ID, () => {
  const { bridge } = useOrvex()
  const pinia = getActivePinia()
  const events = () => useEventStore(pinia)

  const stored = localStorage.getItem(THREAD_AMOUNT_KEY)
  const lastHelperStatus = ref({})
  const usedThreadAmount = ref(stored ? Number(stored) : DEFAULT_THREAD_AMOUNT)
  const helperIsRunning = ref(false)
  const processIsActive = ref(false)
  const activeProcessType = ref(HelperRequestState.NONE)

  // One request at a time: held across the helper start and the reply wait.
  const mutex = createMutex()

  let ends = 0 // helpers seen to end since the page loaded
  let readyUnasked = 0 // start answers no start of this page waited for
  const pipe = createHelperPipe({
    bridge,
    // The relay reports the end of a helper it was connected to (the pipe closed under it) with
    // the same answer as a helper that did not start. Outside a start that means: the helper is gone.
    onUnasked(payload) {
      if (payload === HelperStartAnswer.DID_NOT_START) helperGone()
      // A start nobody here waits for is the one the page asked for before it was reloaded: the
      // relay is connected now, and a start asked for again would wait behind it.
      else if (payload === HelperStartAnswer.READY) {
        readyUnasked += 1
        helperIsRunning.value = true
      }
    },
    onLateReady: () => (helperIsRunning.value = true),
  })

  /**
   * After a reload that came while a start was on its way: that start's relay may be connected
   * already (its answer went to the page before), and a start asked for now would wait behind it.
   * A status request sent straight to it tells; without a reply the helper counts as not running.
   */
  async function probeRelay() {
    if (helperIsRunning.value) return
    const before = readyUnasked
    helperIsRunning.value = true
    const reply = await callUpdateRequest()
    if (!reply && readyUnasked === before) helperIsRunning.value = false
  }

  // Nothing that runs now answers; a process it ran rests where it stopped.
  function helperGone() {
    ends += 1
    const wasRunning = helperIsRunning.value
    helperIsRunning.value = false
    const kind = activeProcessType.value
    if (kind !== HelperRequestState.DOWNLOADING && kind !== HelperRequestState.PATCHING) return
    console.error('Web helper ended during a process, running:', wasRunning)
    stopUpdateLoop()
    activeProcessType.value = HelperRequestState.NONE
    events().processInterrupted(kind)
  }
  // For a page that takes its snapshot back: an end seen since it loaded wins over the snapshot.
  const helperEndedSinceLoad = () => ends > 0
  // The helper ends seen so far: a request that got no reply while this grew may have been acted
  // on by the helper that ended, and only the disk can tell.
  const endsSeen = () => ends

  async function startHelper() {
    const started = await pipe.start()
    helperIsRunning.value = started
    return started
  }

  // The requests that start the user's work. One that the relay could not write because the helper
  // had ended (a resting helper's end is noticed only then) never reached a helper: it is sent once
  // more, to a new one, so the user's action is not lost. One that was written may have been acted
  // on before the end: it is never sent again (its caller asks the disk).
  const startsWork = [HelperMessage.DOWNLOAD, HelperMessage.PATCH_PATH, HelperMessage.DELETE, HelperMessage.CONTINUE]
  const RESENDS = 1

  async function sendRequest(text) {
    const release = await mutex.acquire()
    try {
      const kind = requestKind(text)
      if (text === HelperMessage.STOP_HELPER_PROCESS && !helperIsRunning.value) {
        // Nothing runs that could be stopped; starting a helper only to stop it would be absurd.
        return undefined
      }
      let reply
      for (let attempt = 0; ; attempt++) {
        if (!(await readyFor(text, kind))) return undefined
        if (text === HelperMessage.STOP_HELPER_PROCESS) {
          pipe.post(text)
          return undefined
        }
        // The report of an end follows a reply that is none.
        reply = await pipe.exchange(text, endsSeen)
        const lost = reply.ended && reply.unwritten && startsWork.some((k) => text.startsWith(k + '_'))
        if (!lost || attempt >= RESENDS) break
        console.warn('the web helper had ended before it was given the request, starting it again for', kind)
      }
      console.log('Timeout:', !reply.answered)
      const parsed = readReply(reply.answered ? String(reply.value) : '', kind)
      if (!parsed) return undefined
      if (parsed[HelperReply.StatusCode] === HelperStatusCode.OK && parsed[HelperReply.HelperProcessStatus]) {
        lastHelperStatus.value = parsed[HelperReply.HelperProcessStatus]
      }
      return parsed
    } finally {
      release()
    }
  }

  // The helper is up for `text`, started now if it is not; false when it did not start.
  async function readyFor(text, kind) {
    if (helperIsRunning.value) {
      if (text !== HelperMessage.UPDATE) console.log('Helper already running! But still sending request', kind)
      return true
    }
    console.log('sendRequest: helper is not running!')
    console.log('message that is waiting for web helper', kind)
    if (!(await startHelper())) {
      console.error('Helper failed -> Message to Helper discarded!')
      activeProcessType.value = HelperRequestState.NONE
      return false
    }
    console.log('sendRequest: waited for helper startup!')
    return true
  }

  async function stopHelper() {
    console.log('stop helper')
    await sendRequest(HelperMessage.STOP_HELPER_PROCESS)
    helperIsRunning.value = false
  }

  const busyLine = (what) =>
    `Called ${what} Request to Web Helper, but there is still an active helper process running. Helper has state:`
  const is = (...states) => states.includes(activeProcessType.value)

  async function callDownloadRequest(request) {
    console.log('called download request')
    if (!is(HelperRequestState.NONE)) {
      console.log(busyLine('Download Process'), activeProcessType.value)
      return undefined
    }
    const reply = await sendRequest(requestText(HelperMessage.DOWNLOAD, request))
    console.log(HelperMessage.DOWNLOAD, 'request response:', reply ?? '')
    if (!reply) console.error('Download request failed')
    // Only an accepted download runs: a refused one must not leave the client believing it is
    // busy (no update loop would ever bring it back to NONE).
    else if (reply[HelperReply.StatusCode] === HelperStatusCode.OK) activeProcessType.value = HelperRequestState.DOWNLOADING
    return reply
  }

  async function callPatchPathRequest(request) {
    if (!is(HelperRequestState.NONE)) {
      console.log(busyLine('Patch Process'), activeProcessType.value)
      return undefined
    }
    const reply = await sendRequest(requestText(HelperMessage.PATCH_PATH, request))
    console.log(HelperMessage.PATCH_PATH, 'request response:', reply ?? '')
    // As with downloads: only an accepted patch is followed by the update loop.
    if (reply?.[HelperReply.StatusCode] === HelperStatusCode.OK) activeProcessType.value = HelperRequestState.PATCHING
    return reply
  }

  async function callDeleteRequest(request) {
    if (!is(HelperRequestState.NONE, HelperRequestState.PAUSED)) {
      console.log(busyLine('Delete Process'), activeProcessType.value)
      return undefined
    }
    const reply = await sendRequest(requestText(HelperMessage.DELETE, request))
    console.log(HelperMessage.DELETE, 'request response:', reply ?? '')
    activeProcessType.value = HelperRequestState.NONE
    return reply
  }

  async function callContinueRequest(request) {
    // A continue clicked before the pause was answered belongs after it.
    await pausing
    if (!is(HelperRequestState.PAUSED, HelperRequestState.NONE)) {
      console.log('Called Resume Process Request to Web Helper, but no paused Download recognized')
      return undefined
    }
    const reply = await sendRequest(requestText(HelperMessage.CONTINUE, request))
    if (!reply) {
      console.error(HelperMessage.CONTINUE, 'request failed')
      return undefined
    }
    console.log(HelperMessage.CONTINUE, 'request response:', reply)
    startUpdateLoop()
    activeProcessType.value = HelperRequestState.DOWNLOADING
    return reply
  }

  // The pause on its way to the helper, if any.
  let pausing = Promise.resolve()

  function callPauseRequest() {
    const pause = pauseRequest()
    pausing = pause.catch(ignore)
    return pause
  }

  async function pauseRequest() {
    const allowed =
      is(HelperRequestState.DOWNLOADING) || (is(HelperRequestState.PATCHING) && lastHelperStatus.value?.[HelperProcessStatus.CanBePaused] === true)
    if (!allowed) {
      console.log('Called Pause Process Request to Web Helper, but no active Download recognized')
      return undefined
    }
    processIsActive.value = false
    const running = activeProcessType.value
    const reply = await sendRequest(HelperMessage.PAUSE)
    console.log(HelperMessage.PAUSE, 'request response:', reply ?? '')
    // Refused (the helper is checking or unpacking): the process goes on.
    if (goesOnUnlessOk(reply, running)) return reply
    activeProcessType.value = HelperRequestState.PAUSED
    return reply
  }

  // A stop the helper refused: nothing was stopped, and the process is followed to its end like
  // any other. True when so.
  function goesOnUnlessOk(reply, running) {
    if (!reply || reply[HelperReply.StatusCode] === HelperStatusCode.OK) return false
    activeProcessType.value = running
    startUpdateLoop()
    return true
  }

  async function callCancelRequest() {
    const allowed =
      is(HelperRequestState.DOWNLOADING, HelperRequestState.PAUSED) ||
      (is(HelperRequestState.PATCHING) && lastHelperStatus.value?.[HelperProcessStatus.CanBeCanceled] === true)
    if (!allowed) {
      console.log('Called Cancel Process Request to Web Helper, but no active Download recognized')
      return undefined
    }
    processIsActive.value = false
    const running = activeProcessType.value
    let reply
    // A paused download is removed by deleting exactly the folder it was downloading into. Without
    // one (a paused patch) the helper cancels its own work; a folder guessed from the last
    // downloaded version could be an installation.
    const folder = is(HelperRequestState.PAUSED) ? localStorage.getItem(CURRENT_DOWNLOAD_DIR_KEY) : null
    if (folder) reply = await callDeleteRequest({ LocalInstallDir: folder })
    else reply = await sendRequest(HelperMessage.CANCEL)
    console.log(HelperMessage.CANCEL, 'request response:', reply ?? '')
    // Refused: the process had already finished, or a patch is being completed.
    if (running !== HelperRequestState.PAUSED && goesOnUnlessOk(reply, running)) return reply
    activeProcessType.value = HelperRequestState.NONE
    return reply
  }

  async function callExitRequest() {
    if (!is(HelperRequestState.NONE)) {
      console.log(busyLine('Exit Helper'), activeProcessType.value)
      return undefined
    }
    const reply = await sendRequest(HelperMessage.EXIT)
    console.log(HelperMessage.EXIT, 'request response:', reply ?? '')
    activeProcessType.value = HelperRequestState.NONE
    return reply
  }

  async function callUpdateRequest() {
    const reply = await sendRequest(HelperMessage.UPDATE)
    console.log(HelperMessage.UPDATE, 'request response:', reply ?? '')
    return reply
  }

  // Each start of the loop has its own number: a loop whose pause outlasted a stop and a new
  // start sees it is not the current one and ends, so one loop runs at any time.
  let loopRun = 0

  async function updateLoop(run = loopRun) {
    const current = () => processIsActive.value && run === loopRun
    while (current()) {
      const reply = await callUpdateRequest()
      if (!current()) break
      if (!reply) continue
      events().updateLastResponseFromHelper()
      const status = reply[HelperReply.HelperProcessStatus]
      if (status && status[HelperProcessStatus.ProcessCompleted] === true) {
        console.log('process completed', reply)
        activeProcessType.value = HelperRequestState.NONE
        stopHelper()
        stopUpdateLoop()
        switch (status[HelperProcessStatus.ActiveProcessStatus]) {
          case HelperActivityKind.DOWNLOAD:
            events().downloadProcessFinished()
            break
          case HelperActivityKind.UPDATE:
            events().updateProcessFinished()
            break
          case HelperActivityKind.PATCH:
            events().patchProcessFinished()
            break
          case HelperActivityKind.FAILED:
            events().processFailed(reply[HelperReply.Msg])
            break
          default:
            console.log('response.HelperProcessStatus.ActiveProcessStatus: default case')
        }
      }
      await sleep(HelperTiming.LOOP_PAUSE_MS)
    }
  }

  function startUpdateLoop() {
    console.log('start update loop')
    if (processIsActive.value) return
    processIsActive.value = true
    loopRun += 1
    updateLoop(loopRun)
  }

  function stopUpdateLoop() {
    console.log('stop update loop')
    processIsActive.value = false
  }

  function updateThreadAmount(amount) {
    if (
      typeof amount !== 'number' ||
      !Number.isInteger(amount) ||
      amount < HelperThreadAmount.MIN ||
      amount > HelperThreadAmount.MAX
    ) {
      console.error('wanted thread amount is not in allowed range:', amount)
      return
    }
    usedThreadAmount.value = amount
    localStorage.setItem(THREAD_AMOUNT_KEY, String(amount))
  }

  // A download or a patch that ran before a reload is followed again by the update loop (a patch
  // too, or its end would never be taken up and its buttons would stay held); a helper that ended
  // while the page loaded makes the snapshot's running helper stale.
  restartAfterReload(pinia, STORE_ID, (store, snapshot) => {
    if (store.helperEndedSinceLoad()) store.helperGone()
    else if ([HelperRequestState.DOWNLOADING, HelperRequestState.PATCHING].includes(snapshot.activeProcessType))
      store.updateLoop()
  })

  // A download that rests paused in its folder, found after a reload or a new start.
  function markDownloadPaused() {
    activeProcessType.value = HelperRequestState.PAUSED
  }

  // A process the helper runs although this page never saw it accepted (its reply went with a
  // reload): followed to its end like one it saw.
  function followProcess(kind) {
    activeProcessType.value = kind
    startUpdateLoop()
  }

  return {
    markDownloadPaused,
    lastHelperStatus,
    usedThreadAmount,
    helperIsRunning,
    processIsActive,
    activeProcessType,
    callDownloadRequest,
    callPatchPathRequest,
    callDeleteRequest,
    callContinueRequest,
    callPauseRequest,
    callCancelRequest,
    callExitRequest,
    callUpdateRequest,
    startUpdateLoop,
    stopUpdateLoop,
    updateLoop,
    helperGone,
    helperEndedSinceLoad,
    endsSeen,
    followProcess,
    probeRelay,
    updateThreadAmount,
  }
})
