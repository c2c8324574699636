// The pipe to the web helper as the interface reaches it through the native relay: a start,
// answered on the helper's ready channel, and one request text, answered on the channel back. What
// the helper is doing is the store's (stores/helper.js); this keeps only what a start on its way
// needs.
import { EVENTS } from '../bridge/index.js'
import { sleep } from './time.js'
import { HelperRequestNotWritten, HelperStartAnswer } from './helper-protocol.js'

export const HelperPipeTiming = Object.freeze({
  POLL_MS: 10,
  START_POLLS: 3000, // 30 s for the start answer
  REPLY_POLLS: 200, // 2 s for a reply
})

const ignore = () => {}

/**
 * @param {object} options
 * @param {{listen: Function, invoke: Function}} options.bridge
 * @param {(payload: unknown) => void} options.onUnasked a start answer no start here waits for: the
 *   relay reports the end of a helper it was connected to with the answer of a helper that did not
 *   start, and a start asked for before a reload is answered to the page after it
 * @param {() => void} options.onLateReady a start that outlasted the wait answered "ready" after all
 */
export function createHelperPipe({ bridge, onUnasked, onLateReady }) {
  let starting = false
  // A start that outlasted the wait and has not been answered yet. The launcher runs one start at
  // a time: a second one would wait behind it, outlive its answer and later open a relay whose
  // answer nobody hears. So the next start waits for this one instead.
  let lateStart = null

  bridge.listen(EVENTS.helperReadyChannel, (payload) => {
    if (starting || lateStart) return
    onUnasked(payload)
  })

  // Registers a listener that takes the payload of the first event and removes itself. The
  // registration is in force before this returns, so the invoke that follows cannot outrun it.
  function listenOnce(name, onPayload = ignore) {
    const slot = { taken: false, value: undefined }
    const unlisten = bridge.listen(name, (payload) => {
      if (slot.taken) return
      slot.taken = true
      slot.value = payload
      unlisten.then((off) => off())
      onPayload(payload)
    })
    return slot
  }

  async function poll(check, polls) {
    for (let i = 0; i < polls; i++) {
      if (check()) return true
      await sleep(HelperPipeTiming.POLL_MS)
    }
    return check()
  }

  /** Starts the helper (or waits for the start still on its way); true when it answered ready. */
  async function start() {
    console.log('start helper')
    let answer = lateStart
    if (answer) {
      console.log('waiting for the answer of the earlier start')
    } else {
      answer = listenOnce(EVENTS.helperReadyChannel, (payload) => {
        console.log('response after web helper startup: ', payload)
        // A start that outlasted the wait still connected the relay: the next request goes
        // straight through instead of queueing a second start behind this one.
        if (answer !== lateStart) return
        lateStart = null
        if (payload === HelperStartAnswer.READY) onLateReady()
      })
      bridge.invoke('start_async_thread', { message: 'start-request' }).catch(ignore)
    }
    starting = true
    const answered = await poll(() => answer.taken, HelperPipeTiming.START_POLLS).finally(() => (starting = false))
    if (!answered) {
      lateStart = answer
      console.error('Helper StartUp Timeout')
    } else if (answer.value === HelperStartAnswer.READY) {
      console.log('Started Helper successfully')
      return true
    } else if (answer.value === HelperStartAnswer.DID_NOT_START) {
      console.error('Helper failed Starting: Error or permission denied from user')
    } else {
      console.error('Unrecognized response while waiting for helper startup!')
    }
    return false
  }

  /** Hands a text to the relay without waiting for anything. */
  function post(text) {
    bridge.invoke('channel_to_backend', { message: text }).catch(ignore)
  }

  /**
   * Sends one request text and waits for its reply. `endsSeen` counts the helper ends seen: one seen
   * while waiting ends the wait (a helper that ended will not answer). An empty text (the pipe
   * closed under the relay) and the relay's "not written" are no reply; `unwritten` tells the
   * latter, which never reached a helper.
   * @returns {Promise<{answered: boolean, unwritten: boolean, ended: boolean, value: unknown}>}
   */
  async function exchange(text, endsSeen) {
    const reply = listenOnce(EVENTS.channelToFrontend)
    const endsBefore = endsSeen()
    post(text)
    const unwritten = () => reply.value === HelperRequestNotWritten
    const answered = await poll(() => (Boolean(reply.value) && !unwritten()) || endsSeen() !== endsBefore, HelperPipeTiming.REPLY_POLLS)
    return { answered: answered && !unwritten(), unwritten: unwritten(), ended: endsSeen() !== endsBefore, value: reply.value }
  }

  return { start, post, exchange }
}

/** The reply object of a reply text; undefined (and the failure logged) when it is none. */
export function readReply(raw, kind) {
  console.log('response after timeout check:', raw)
  const trimmed = raw.trim()
  console.log('response after regex:', trimmed)
  let parsed
  try {
    parsed = JSON.parse(trimmed)
  } catch (error) {
    console.log('request failed: ', kind)
    console.log('with response: ', trimmed)
    console.log(error)
    return undefined
  }
  if (!parsed || typeof parsed !== 'object') {
    console.log('request failed: ', kind)
    console.log('with response: ', trimmed)
    return undefined
  }
  console.log('successfully parsed helperResponse:', parsed)
  return parsed
}
