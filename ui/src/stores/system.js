// The disks the native side reports and the user's consent to error reports. The disk side comes
// with the installation-directories issue; the consent is asked here once per store creation until
// the user answers it.
import { defineStore, getActivePinia } from 'pinia'
import { ref } from 'vue'
import { DialogResponse, useDialogStore } from './dialog.js'

const CONSENT_KEY = 'send-error-reports'

export const useSystemStore = defineStore('systemStore', () => {
  const pinia = getActivePinia()
  const disks = ref([])
  const sendErrorReports = ref(false)

  function setSendErrorReports(value) {
    console.log('setSendErrorReports', value)
    sendErrorReports.value = value
    localStorage.setItem(CONSENT_KEY, value ? 'true' : 'false')
  }

  // Listens to "diskChannel" and asks for the disks; filled in by the installation-directories issue.
  function startDiskReports() {}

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

  return { disks, sendErrorReports, setSendErrorReports }
})
