// What a version flow reaches beyond the version store: the bridge, the product server and the
// stores it calls. Each flow takes from it only what it uses; the version store hands a flow only its
// own state and gate. Called while the store is set up, where the Orvex context and pinia are at hand.
import { getActivePinia } from 'pinia'
import { useOrvex } from '../../context.js'
import { useEventStore } from '../event.js'
import { useHelperStore } from '../helper.js'
import { restoredUser } from '../user.js'
import { useNightlyStore } from '../nightly.js'
import { useDownloadStore } from '../download.js'
import { useSystemStore } from '../system.js'
import { useDialogStore } from '../dialog.js'
import { useScenarioStore } from '../scenario.js'

const ignore = () => {}

export function reach() {
  const { bridge, server } = useOrvex()
  const pinia = getActivePinia()
  return {
    pinia,
    bridge,
    server,
    // A command whose failure the flow does not wait for.
    invoke: (cmd, args) => bridge.invoke(cmd, args).catch(ignore),
    // The user's token, once a reloaded page has its user back (until then the token is missing).
    token: async () => (await restoredUser(pinia)).user?.token,
    restoredUser: () => restoredUser(pinia),
    events: () => useEventStore(pinia),
    helper: () => useHelperStore(pinia),
    nightlies: () => useNightlyStore(pinia),
    downloads: () => useDownloadStore(pinia),
    system: () => useSystemStore(pinia),
    dialogs: () => useDialogStore(pinia),
    scenarios: () => useScenarioStore(pinia),
  }
}
