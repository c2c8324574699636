// Turns the tray's events into starting and stopping the product, and carries the signals by which
// stores and components tell each other that something happened: actions that only log. Observers
// subscribe through `onSignal` with a name of `Signal`, so a renamed signal fails loudly at its
// listeners instead of leaving them deaf.
import { defineStore } from 'pinia'
import { useOrvex } from '../context.js'
import { EVENTS } from '../bridge/index.js'
import { useVersionStore } from './version.js'

/** The signal actions of `eventStore`, by name. */
export const Signal = Object.freeze({
  updateLastResponseFromHelper: 'updateLastResponseFromHelper',
  downloadProcessFinished: 'downloadProcessFinished',
  updateProcessFinished: 'updateProcessFinished',
  patchProcessFinished: 'patchProcessFinished',
  processInterrupted: 'processInterrupted',
  processFailed: 'processFailed',
  loadDownloadInfo: 'loadDownloadInfo',
  updateAvailable: 'updateAvailable',
  startedDownload: 'startedDownload',
  selectedAllScenarios: 'selectedAllScenarios',
  selectedAllScenariosFromCategory: 'selectedAllScenariosFromCategory',
})

export const SIGNALS = Object.freeze(Object.values(Signal))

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

/**
 * Calls `handler` with the signal's arguments after each run of the signal `name`. Throws for a name
 * that is no signal action of `eventStore`. Inside a component the subscription ends with it; a store
 * passes its pinia and `detached`. Answers the unsubscribe.
 * @param {string} name one of `Signal`
 * @param {(...args: unknown[]) => void} handler
 * @param {{pinia?: import('pinia').Pinia, detached?: boolean}} [options]
 */
export function onSignal(name, handler, { pinia, detached = false } = {}) {
  const events = useEventStore(pinia)
  if (!SIGNALS.includes(name) || typeof events[name] !== 'function') {
    throw new Error('eventStore has no signal ' + String(name))
  }
  return events.$onAction(({ name: ran, args, after }) => {
    if (ran === name) after(() => handler(...args))
  }, detached)
}
