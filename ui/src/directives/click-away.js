// v-click-away="fn": calls fn(event) for a click (a touch start on touch devices) outside the element.
// It arms after a 0 ms timer, so the click that made the element appear does not count.
const state = new WeakMap()

function attach(el, handler) {
  const eventName = document.ontouchstart === null ? 'touchstart' : 'click'
  const entry = { armed: false, eventName, timer: null, listener: null }
  entry.listener = (event) => {
    if (!entry.armed || typeof handler !== 'function') return
    if (event.target === el || el.contains(event.target)) return
    handler(event)
  }
  entry.timer = setTimeout(() => {
    entry.armed = true
  }, 0)
  document.addEventListener(eventName, entry.listener)
  state.set(el, entry)
}

function detach(el) {
  const entry = state.get(el)
  if (!entry) return
  clearTimeout(entry.timer)
  document.removeEventListener(entry.eventName, entry.listener)
  state.delete(el)
}

export const clickAway = {
  mounted(el, binding) {
    attach(el, binding.value)
  },
  updated(el, binding) {
    if (binding.value === binding.oldValue) return
    detach(el)
    attach(el, binding.value)
  },
  unmounted(el) {
    detach(el)
  },
}
