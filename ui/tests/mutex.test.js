import { describe, it, expect } from 'vitest'
import { createMutex } from '../src/lib/mutex.js'

describe('async mutex', () => {
  it('serves waiters first come, first served', async () => {
    const mutex = createMutex()
    const order = []
    const first = await mutex.acquire()
    const waiting = [1, 2, 3].map((n) =>
      mutex.acquire().then((release) => {
        order.push(n)
        return release
      }),
    )
    expect(mutex.isLocked()).toBe(true)
    first()
    for (const w of waiting) (await w)()
    expect(order).toEqual([1, 2, 3])
    expect(mutex.isLocked()).toBe(false)
  })

  it('frees on the first call of a release only, never a later holder', async () => {
    const mutex = createMutex()
    const releaseA = await mutex.acquire()
    const grantB = mutex.acquire()
    releaseA()
    const releaseB = await grantB
    releaseA() // stale: B keeps the mutex
    expect(mutex.isLocked()).toBe(true)
    releaseB()
    releaseB()
    expect(mutex.isLocked()).toBe(false)
  })

  it('release() frees whoever holds it and voids that holder\'s release function', async () => {
    const mutex = createMutex()
    const releaseA = await mutex.acquire()
    const grantB = mutex.acquire()
    mutex.release()
    const releaseB = await grantB
    releaseA()
    expect(mutex.isLocked()).toBe(true)
    releaseB()
    expect(mutex.isLocked()).toBe(false)
    mutex.release() // free already: nothing happens
    expect(mutex.isLocked()).toBe(false)
  })
})
