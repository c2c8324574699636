// The disks the native side reports and the user's consent to error reports. The disks tell which one
// holds the download folder and which other one has room; the consent is asked here once per store
// creation until the user answers it.
import { defineStore, getActivePinia } from 'pinia'
import { computed, ref } from 'vue'
import { useOrvex } from '../context.js'
import { EVENTS } from '../bridge/index.js'
import { SPACE_ALARM_BYTES, gigabytes } from '../lib/versions.js'
import { DialogResponse, useDialogStore } from './dialog.js'
import { useDownloadStore } from './download.js'

const CONSENT_KEY = 'send-error-reports'

export const useSystemStore = defineStore('systemStore', () => {
  const { bridge } = useOrvex()
  const pinia = getActivePinia()
  const disks = ref([])
  const sendErrorReports = ref(false)

  function setSendErrorReports(value) {
    console.log('setSendErrorReports', value)
    sendErrorReports.value = value
    localStorage.setItem(CONSENT_KEY, value ? 'true' : 'false')
  }

  const isCount = (value) => typeof value === 'number' && Number.isFinite(value)

  function takeDiskReport(report) {
    console.log('diskChannel: ', report)
    if (!report || typeof report !== 'object') return
    const { name, mount_point: mountPoint, total_space: totalSpace, available_space: availableSpace } = report
    if (!isCount(availableSpace) || availableSpace === 0 || !isCount(totalSpace) || totalSpace === 0) return
    if (typeof mountPoint !== 'string' || mountPoint === '' || name === undefined || name === null) return
    const entry = { name, mountPoint, totalSpace, availableSpace }
    const known = disks.value.findIndex((d) => d.mountPoint === mountPoint)
    if (known >= 0) disks.value[known] = entry
    else disks.value.push(entry)
  }

  function startDiskReports() {
    bridge.listen(EVENTS.diskChannel, takeDiskReport)
    bridge.invoke('get_disk_info').catch(() => {})
  }

  // Mount points nest here (a disk mounted below "/"): the download folder belongs to the disk with
  // the longest mount point that holds it, compared by whole path elements.
  const holds = (mountPoint, path) => {
    const sep = bridge.path.sep
    return path === mountPoint || path.startsWith(mountPoint.endsWith(sep) ? mountPoint : mountPoint + sep)
  }
  const usedDisk = computed(() => {
    const folder = useDownloadStore(pinia).downloadDirectory
    if (!folder) return undefined
    return disks.value
      .filter((d) => holds(d.mountPoint, folder))
      .reduce((best, d) => (best === undefined || d.mountPoint.length > best.mountPoint.length ? d : best), undefined)
  })
  const freeBytesOnUsedDisk = computed(() => usedDisk.value?.availableSpace)
  const freeSpaceOnUsedDisk = computed(() => (usedDisk.value ? gigabytes(usedDisk.value.availableSpace) : undefined))
  const usedDiskMountPoint = computed(() => usedDisk.value?.mountPoint)
  const alternativeDisk = computed(() =>
    disks.value
      .filter((d) => d !== usedDisk.value && d.availableSpace > SPACE_ALARM_BYTES)
      .reduce((best, d) => (best === undefined || d.availableSpace > best.availableSpace ? d : best), undefined),
  )
  const alternativeDiskExists = computed(() => alternativeDisk.value !== undefined)
  const freeBytesOnAlternativeDisk = computed(() => alternativeDisk.value?.availableSpace)
  const freeSpaceOnAlternativeDisk = computed(() =>
    alternativeDisk.value ? gigabytes(alternativeDisk.value.availableSpace) : undefined,
  )

  async function askConsent() {
    const stored = localStorage.getItem(CONSENT_KEY)
    console.log('localSendErrorReports', stored)
    if (stored !== null) {
      sendErrorReports.value = stored === 'true'
      return
    }
    const answer = await useDialogStore(pinia).checkableAskDialog(
      'Möchtest du Fehlerberichte automatisiert an uns übertragen? So können wir aufkommende Probleme schneller beheben. Du kannst deine Entscheidung jederzeit in den Einstellungen anpassen. Alle gesammelten Daten dienen auschließlich zur internen Auswertung.',
      'Ich verstehe, dass Fehlerberichte persönliche Informationen beinhalten können.',
      'Fehlerberichte übertragen',
      'Ja',
      'Nein',
      true,
      true,
    )
    console.log('crash reports dialog response:', answer)
    if (answer === DialogResponse.ACCEPTED_CHECKED) setSendErrorReports(true)
    else if (
      answer === DialogResponse.CANCELED ||
      answer === DialogResponse.ACCEPTED ||
      answer === DialogResponse.CANCELED_CHECKED
    )
      setSendErrorReports(false)
    // DISMISSED: nothing stored, asked again next time.
  }

  startDiskReports()
  askConsent()

  return {
    disks,
    sendErrorReports,
    setSendErrorReports,
    freeBytesOnUsedDisk,
    freeSpaceOnUsedDisk,
    usedDiskMountPoint,
    alternativeDisk,
    alternativeDiskExists,
    freeBytesOnAlternativeDisk,
    freeSpaceOnAlternativeDisk,
  }
})
