// The one queued modal dialog. Every question to the user is a request here that its caller awaits.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import { sleep } from '../lib/time.js'

export const DialogType = Object.freeze({ INFO: 0, ASK: 1, OPTION: 2 })

export const DialogResponse = Object.freeze({
  ACCEPTED: 0,
  DISMISSED: 1,
  CANCELED: 2,
  ACCEPTED_CHECKED: 3,
  CANCELED_CHECKED: 4,
  OPTION: 5,
  OPTION_CHECKED: 6,
})

const POLL_MS = 100

export const useDialogStore = defineStore('dialogStore', () => {
  const dialogQueue = ref([])
  const currentDialog = ref(null)

  async function addDialog(request) {
    console.log('called addDialog')
    if (currentDialog.value) dialogQueue.value.push(request)
    else currentDialog.value = request
    // ACCEPTED is 0: only a missing answer means "not answered yet".
    while (request.response === undefined) await sleep(POLL_MS)
    console.log('after dialog loop')
    return request.response
  }

  function setResponseOfCurrentDialog(response) {
    console.log('set response to current dialog:', response)
    if (!currentDialog.value) {
      console.warn('tried to set response of current dialog, but none current dialog found!')
      return
    }
    currentDialog.value.response = response
    // The newest waiting request comes next.
    currentDialog.value = dialogQueue.value.length ? dialogQueue.value.pop() : null
  }

  const defaultInfoDialog = (message, title) => addDialog({ message, title, type: DialogType.INFO })
  const defaultAskDialog = (message, title) => addDialog({ message, title, type: DialogType.ASK })
  const customConfirmAskDialog = (message, confirmText, denyText, title) =>
    addDialog({ message, title, confirmText, denyText, type: DialogType.ASK })
  const defaultOptionsDialog = (message, options, title) =>
    addDialog({ message, options, title, type: DialogType.OPTION })
  const checkableInfoDialog = (message, checkMessage, title) =>
    addDialog({ message, checkMessage, title, check: true, type: DialogType.INFO })
  const checkableAskDialog = (
    message,
    checkMessage,
    title,
    confirmText,
    denyText,
    autoChecked = false,
    forceChecked = false,
  ) =>
    addDialog({
      message,
      checkMessage,
      title,
      confirmText,
      denyText,
      autoChecked,
      forceChecked,
      check: true,
      type: DialogType.ASK,
    })
  const checkableOptionsDialog = (message, checkMessage, options, title) =>
    addDialog({ message, checkMessage, options, title, check: true, type: DialogType.OPTION })

  return {
    dialogQueue,
    currentDialog,
    addDialog,
    setResponseOfCurrentDialog,
    defaultInfoDialog,
    defaultAskDialog,
    customConfirmAskDialog,
    defaultOptionsDialog,
    checkableInfoDialog,
    checkableAskDialog,
    checkableOptionsDialog,
  }
})
