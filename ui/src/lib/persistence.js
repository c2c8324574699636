// Store snapshots in the page's session storage: every change of a store's state is written under
// the store id; a page reloaded inside a running launcher (the native start-up flag is already set)
// takes its snapshots back.
import { HelperRequestState } from './helper-protocol.js'

export function createPersistencePlugin({ bridge, storage = globalThis.sessionStorage }) {
  let reloadAnswer = null
  // Asked once per page, by its first store; the one answer serves every later store.
  const wasReloaded = () =>
    (reloadAnswer ??= bridge.invoke('get_startup_value').then(
      (value) => value === true,
      () => false,
    ))

  return ({ store }) => {
    const id = store.$id
    console.log('context called in', id)
    const answer = wasReloaded()
    // Taken before the subscription below can overwrite it with changes made while the answer is
    // on its way: the snapshot of the page before the reload wins over them.
    const snapshotText = storage.getItem(id)
    store.$subscribe(
      (_mutation, state) => {
        storage.setItem(id, JSON.stringify(state))
      },
      { detached: true, flush: 'sync' },
    )
    answer.then((reloaded) => {
      console.log(reloaded)
      if (!reloaded) {
        console.log("Detected a none reload -> don't load store data from localStorage")
        return
      }
      console.log('Detected a reload -> load store data from localStorage')
      const snapshot = parseSnapshot(snapshotText)
      if (!snapshot || typeof snapshot !== 'object' || Array.isArray(snapshot)) return
      const members = Object.keys(store.$state)
      store.$patch(Object.fromEntries(Object.entries(snapshot).filter(([key]) => members.includes(key))))
      restart(store, snapshot)
    })
  }
}

function parseSnapshot(text) {
  if (!text) return null
  try {
    return JSON.parse(text)
  } catch {
    return null
  }
}

// The processes whose progress the update loop follows again after a reload; a patch too, or its
// end would never be taken up and its buttons would stay held.
const following = [HelperRequestState.DOWNLOADING, HelperRequestState.PATCHING]

// Work that was running before the reload goes on.
function restart(store, snapshot) {
  if (store.$id === 'helperStore' && store.helperEndedSinceLoad()) {
    // The helper ended while the page loaded: the snapshot's running helper is stale.
    store.helperGone()
  } else if (store.$id === 'helperStore' && following.includes(snapshot.activeProcessType)) {
    store.updateLoop()
  } else if (store.$id === 'versionStore' && snapshot.isRunning === true) {
    store.checkApplicationStatus()
  }
}
