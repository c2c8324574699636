// Client of the web helper. Its state is here so that snapshots and the reload restart work; the
// protocol (requests, replies, the update loop) comes with the web helper issue.
import { defineStore } from 'pinia'
import { ref } from 'vue'

export const HelperRequestState = Object.freeze({ NONE: 0, DOWNLOADING: 1, DELETING: 2, PATCHING: 3, PAUSED: 4 })

export const DEFAULT_THREAD_AMOUNT = 4

export const useHelperStore = defineStore('helperStore', () => {
  const stored = localStorage.getItem('used-thread-amount')
  const lastHelperStatus = ref({})
  const usedThreadAmount = ref(stored ? Number(stored) : DEFAULT_THREAD_AMOUNT)
  const helperIsRunning = ref(false)
  const processIsActive = ref(false)
  const activeProcessType = ref(HelperRequestState.NONE)

  const notYet = async () => undefined

  return {
    lastHelperStatus,
    usedThreadAmount,
    helperIsRunning,
    processIsActive,
    activeProcessType,
    callDownloadRequest: notYet,
    callPatchPathRequest: notYet,
    callDeleteRequest: notYet,
    callContinueRequest: notYet,
    callPauseRequest: notYet,
    callCancelRequest: notYet,
    callExitRequest: notYet,
    callUpdateRequest: notYet,
    startUpdateLoop() {},
    stopUpdateLoop() {},
    updateLoop: notYet,
    updateThreadAmount() {},
  }
})
