// Store snapshots in the page's session storage: every change of a store's state is written under
// the store id; a page reloaded inside a running launcher (the native start-up flag is already set)
// takes its snapshots back.
// The work each store takes up again after a reload, registered by the store that owns it (one
// table per pinia: every test has its own).
const restarts = new WeakMap()

/**
 * Registers what the store `id` of `pinia` restarts after a reload; it is given the store (its
 * actions are called through it) and the snapshot.
 */
export function restartAfterReload(pinia, id, restart) {
  if (!restarts.has(pinia)) restarts.set(pinia, new Map())
  restarts.get(pinia).set(id, restart)
}

// For each pinia, the stores whose snapshot question is settled: taken back, or none to take.
const settled = new WeakMap()

/**
 * Resolves once the store `id` of `pinia` has its snapshot back (or the page was not reloaded);
 * at once for a store the persistence does not handle.
 */
export function whenRestored(pinia, id) {
  return settled.get(pinia)?.get(id) ?? Promise.resolve()
}

export function createPersistencePlugin({ bridge, storage = globalThis.sessionStorage }) {
  let reloadAnswer = null
  // Asked once per page, by its first store; the one answer serves every later store.
  const wasReloaded = () =>
    (reloadAnswer ??= bridge.invoke('get_startup_value').then(
      (value) => value === true,
      () => false,
    ))

  return ({ store, pinia }) => {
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
    const restored = answer.then((reloaded) => {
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
      restarts.get(pinia)?.get(id)?.(store, snapshot)
    })
    if (!settled.has(pinia)) settled.set(pinia, new Map())
    settled.get(pinia).set(id, restored.catch(() => {}))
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
