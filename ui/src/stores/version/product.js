// The product: its start with the user's token, the running check and the tray menu it sets, its end.
import { sleep } from '../../lib/time.js'
import { PRODUCT_EXECUTABLE } from '../../lib/versions.js'
import { VersionAction } from './states.js'
import { reach } from './reach.js'

export const RUNNING_CHECK_MS = 1000

export function productRun(
  { default_version, running_version, isRunning, admit, begin, hold, setTray },
) {
  const { bridge, restoredUser, scenarios, invoke } = reach()
  // A start whose command has not answered yet is held as the user's action: a second click (or the
  // tray) meanwhile must not start a second product.
  async function startVersion(entry) {
    console.log('start version')
    const target = entry ?? default_version.value
    // Not while its installation is being downloaded, patched or deleted.
    if (!admit(VersionAction.START, [target])) return
    await hold(VersionAction.START, [target], () => start(target))
  }

  async function start(target) {
    const userStore = await restoredUser()
    const userToken = userStore.user?.token
    // Only a logged-in user's token starts the product (the tray can ask after a logout).
    if (!target?.localPath || !target.isInstalled || !userStore.isAuthenticated || !userToken) return
    const path = await bridge.path.join(target.localPath, PRODUCT_EXECUTABLE)
    const settle = begin(VersionAction.START, [target])
    if (!settle) return
    console.log('start instance: ', path)
    const pid = await bridge.invoke('start_orvex_instance', { path, args: ['-userToken', userToken] }).catch(() => 0)
    settle()
    if (!pid) {
      console.log('execution failed')
      return
    }
    running_version.value = target
    console.log('running version value: ', running_version.value)
    running_version.value.pid = pid
    isRunning.value = true
    checkApplicationStatus()
  }

  async function checkApplicationStatus() {
    console.log('start loop')
    while (isRunning.value) {
      await sleep(RUNNING_CHECK_MS)
      console.log('application is running')
      const alive = await bridge
        .invoke('check_pid', { requestPid: running_version.value?.pid })
        .then((answer) => answer === true, () => false)
      if (!alive) {
        isRunning.value = false
        scenarios().loadScenarioData()
      }
      if (isRunning.value) {
        setTray(null)
      } else {
        setTray(default_version.value?.isInstalled === true)
        break
      }
    }
  }

  function terminateVersion() {
    console.log('terminate app if isRunning')
    if (!isRunning.value) return
    console.log('terminate app')
    invoke('terminate_pid', { requestPid: running_version.value?.pid })
  }

  return { startVersion, checkApplicationStatus, terminateVersion }
}
