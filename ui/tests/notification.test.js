import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { bootInterface, logged } from './helpers.js'
import { useNotificationStore, NotificationType } from '../src/stores/notification.js'

let ui
beforeEach(async () => {
  vi.useFakeTimers()
  localStorage.setItem('send-error-reports', 'false')
  ui = await bootInterface({ path: '/', mount: true })
})
afterEach(() => {
  ui.unmount()
  vi.useRealTimers()
})

const snackbar = () => ui.root.querySelector('.snackbar')
const badge = () => ui.root.querySelector('button[aria-label="Benachrichtigungen"] span')

describe('notifications', () => {
  it('shows queued notifications newest first, 2,900 ms each, 100 ms apart', async () => {
    const store = useNotificationStore(ui.pinia)
    expect(badge()).toBeNull()
    store.addNotify({ msg: 'older', type: NotificationType.WARNING, triggerSnackbar: true, read: false })
    store.addNotify({ msg: 'newer', type: NotificationType.ERROR, triggerSnackbar: true, read: false })
    store.addNotify({ msg: 'list only', type: NotificationType.INFO, triggerSnackbar: false, read: true })
    await flushPromises()
    expect(snackbar().className).toBe('snackbar snackbar-show error')
    expect(snackbar().textContent).toBe('newer')
    await vi.advanceTimersByTimeAsync(2_900)
    expect(snackbar().className).toBe('snackbar')
    await vi.advanceTimersByTimeAsync(100)
    expect(snackbar().className).toBe('snackbar snackbar-show warning')
    expect(snackbar().textContent).toBe('older')
    await vi.advanceTimersByTimeAsync(3_000)
    expect(snackbar().className).toBe('snackbar')
    expect(badge().textContent).toBe('3')
    expect(store.getUnreadNotifies()).toBe(2)
  })

  it('lists notifications under the bell, or says there are none', async () => {
    const bell = ui.root.querySelector('button[aria-label="Benachrichtigungen"]')
    bell.click()
    await flushPromises()
    expect(bell.parentElement.textContent).toContain(' Keine Benachrichtigungen ')
    useNotificationStore(ui.pinia).addNotify(null)
    expect(logged('error')).toContain('Given notification is null! How dare you?!')
    expect(useNotificationStore(ui.pinia).unreadNotifyCount).toBe(0)
  })
})
