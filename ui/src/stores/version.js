// Product versions, the default and the running version, and the flows that change installations.
// The catalogue and the flows come with the version issues; until then the actions do nothing.
import { defineStore } from 'pinia'
import { ref } from 'vue'

export const useVersionStore = defineStore('versionStore', () => {
  const versions = ref([])
  const default_version = ref({})
  const download_version = ref({})
  const newest_version = ref({})
  const newestInstalledVersion = ref({})
  const isRunning = ref(false)
  const isPaused = ref(false)
  const isPatching = ref(false)
  const isDownloading = ref(false)
  const isInitialized = ref(false)
  const running_version = ref({})

  const notYet = async () => undefined

  return {
    versions,
    default_version,
    download_version,
    newest_version,
    newestInstalledVersion,
    isRunning,
    isPaused,
    isPatching,
    isDownloading,
    isInitialized,
    running_version,
    downloadVersion: notYet,
    downloadApplication: notYet,
    patchVersion: notYet,
    deleteVersion: notYet,
    deleteApplication: notYet,
    pauseOperation: notYet,
    continueDownload: notYet,
    cancelOperation: notYet,
    startVersion: notYet,
    checkApplicationStatus: notYet,
    terminateVersion: notYet,
    checkIfVersionIsRunning: () => false,
    checkIfVersionIsDownloading: () => false,
  }
})
