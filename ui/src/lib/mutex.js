// The interface's async mutex: waiters are served first come, first served. The release function of
// one grant frees the mutex on its first call only, and only while that grant still holds it, so a
// late call cannot free a later holder's grant.
export function createMutex() {
  let holder = null // the current grant, null while free
  const waiters = []

  function handOn() {
    const next = waiters.shift()
    holder = next ? {} : null
    if (next) next(releaseFor(holder))
  }

  function releaseFor(grant) {
    return () => {
      if (holder === grant) handOn()
    }
  }

  return {
    acquire() {
      if (holder === null) {
        holder = {}
        return Promise.resolve(releaseFor(holder))
      }
      return new Promise((resolve) => waiters.push(resolve))
    },
    // Frees the mutex whoever holds it, handing it to the first waiter.
    release() {
      if (holder !== null) handOn()
    },
    isLocked: () => holder !== null,
  }
}
