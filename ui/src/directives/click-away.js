// v-click-away="fn": calls fn(event) for a click outside the element. It arms after a 0 ms timer,
// so the click that made the element appear does not count.
//
// One "click" listener whether or not the webview exposes touch events: a tap produces a click as
// well, while listening only to "touchstart" where touch exists left mouse clicks unheard. The
// pointer's press is not used: it would close a menu just before its own toggle button's click
// opens it again.
const state = new WeakMap()

function attach(el, handler) {
  const entry = { armed: false, timer: null, listener: null }
  entry.listener = (event) => {
    if (!entry.armed || typeof handler !== 'function') return
    if (event.target === el || el.contains(event.target)) return
    handler(event)
  }
  entry.timer = setTimeout(() => {
    entry.armed = true
  }, 0)
  document.addEventListener('click', entry.listener)
  state.set(el, entry)
}

function detach(el) {
  const entry = state.get(el)
  if (!entry) return
  clearTimeout(entry.timer)
  document.removeEventListener('click', entry.listener)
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
