// Turns the tray's events into starting and stopping the product, and carries the signals by which
// stores and components tell each other that something happened: actions that only log, observed
// through `$onAction` after they ran.
import { defineStore } from 'pinia'
import { useOrvex } from '../context.js'
import { EVENTS } from '../bridge/index.js'
import { useVersionStore } from './version.js'

export const useEventStore = defineStore('eventStore', () => {
  const { bridge } = useOrvex()
  const versionStore = () => useVersionStore()

  bridge.listen(EVENTS.startDefault, () => {
    console.log('start default orvex version via event')
    versionStore().startVersion()
  })
  bridge.listen(EVENTS.terminateApp, () => {
    console.log('terminate orvex version via event')
    versionStore().terminateVersion()
  })

  return {
    updateLastResponseFromHelper() {},
    downloadProcessFinished() {
      console.log('Event: downloadProcessFinished')
    },
    updateProcessFinished() {
      console.log('Event: updateProcessFinished')
    },
    patchProcessFinished() {
      console.log('Event: patchProcessFinished')
    },
    processInterrupted(kind) {
      console.log('Event: processInterrupted:', kind)
      return kind
    },
    processFailed(message) {
      console.log('Event: processFailed:', message)
      return message
    },
    loadDownloadInfo() {
      console.log('Event: loadDownloadInfo')
    },
    updateAvailable(oldVersion, newVersion) {
      console.log('Event: updateAvailable | oldVersion:', oldVersion, ' | newVersion:', newVersion)
    },
    startedDownload() {
      console.log('Event: startedDownload')
    },
    selectedAllScenarios(state) {
      console.log('Event: selectedAllScenarios | state:', state)
    },
    selectedAllScenariosFromCategory(category, state) {
      console.log('Event: selectedAllScenariosFromCategory | category:', category, ' | state:', state)
    },
  }
})
