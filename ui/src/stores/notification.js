// Notifications for the bell menu and its snackbar. Nothing in the interface adds one yet; the store
// and its components work all the same.
import { defineStore } from 'pinia'
import { ref } from 'vue'

export const NotificationType = Object.freeze({ INFO: 0, WARNING: 1, ERROR: 2 })

export const useNotificationStore = defineStore('notification', () => {
  const notificationQueue = ref([])
  const notifications = ref([])
  const unreadNotifyCount = ref(0)

  function addNotify(notification) {
    if (!notification) {
      console.error('Given notification is null! How dare you?!')
      return
    }
    unreadNotifyCount.value += 1
    notifications.value.push(notification)
    if (notification.triggerSnackbar) notificationQueue.value.push(notification)
  }

  const removeLastNotifyFromQueue = () => notificationQueue.value.pop()

  const getUnreadNotifies = () => notifications.value.filter((n) => n.read !== true).length

  return { notificationQueue, notifications, unreadNotifyCount, addNotify, removeLastNotifyFromQueue, getUnreadNotifies }
})
