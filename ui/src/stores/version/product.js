// The product: its start with the user's token, the running check and the tray menu it sets, its end.
import { sleep } from '../../lib/time.js'
import { PRODUCT_EXECUTABLE } from '../../lib/versions.js'
import { useScenarioStore } from '../scenario.js'

export const RUNNING_CHECK_MS = 1000

export function productRun(ctx) {
  // A start whose command has not answered yet is held as the user's action: a second click (or the
  // tray) meanwhile must not start a second product.
  async function startVersion(entry) {
    console.log('start version')
    if (ctx.isRunning.value) {
      console.log('stop starting process -> app is already running')
      return
    }
    await ctx.exclusively('start', () => start(entry))
  }

  async function start(entry) {
    const target = entry ?? ctx.default_version.value
    const userStore = ctx.users()
    const userToken = userStore.user?.token
    // Only a logged-in user's token starts the product (the tray can ask after a logout).
    if (!target?.localPath || !target.isInstalled || !userStore.isAuthenticated || !userToken) return
    const path = await ctx.bridge.path.join(target.localPath, PRODUCT_EXECUTABLE)
    console.log('start instance: ', path)
    const pid = await ctx.bridge.invoke('start_orvex_instance', { path, args: ['-userToken', userToken] }).catch(() => 0)
    if (!pid) {
      console.log('execution failed')
      return
    }
    ctx.running_version.value = target
    console.log('running version value: ', ctx.running_version.value)
    ctx.running_version.value.pid = pid
    ctx.isRunning.value = true
    checkApplicationStatus()
  }

  async function checkApplicationStatus() {
    console.log('start loop')
    while (ctx.isRunning.value) {
      await sleep(RUNNING_CHECK_MS)
      console.log('application is running')
      const alive = await ctx.bridge
        .invoke('check_pid', { requestPid: ctx.running_version.value?.pid })
        .then((answer) => answer === true, () => false)
      if (!alive) {
        ctx.isRunning.value = false
        useScenarioStore(ctx.pinia).loadScenarioData()
      }
      if (ctx.isRunning.value) {
        ctx.setTray(null)
      } else {
        ctx.setTray(ctx.default_version.value?.isInstalled === true)
        break
      }
    }
  }

  function terminateVersion() {
    console.log('terminate app if isRunning')
    if (!ctx.isRunning.value) return
    console.log('terminate app')
    ctx.invoke('terminate_pid', { requestPid: ctx.running_version.value?.pid })
  }

  return { startVersion, checkApplicationStatus, terminateVersion }
}
