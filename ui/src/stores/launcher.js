// Launcher-level switches (autostart, close to tray) and the splash page's update check.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import { useOrvex } from '../context.js'

export const UPDATER_PATH = '/launcher/releases/orvex-launcher-updater.exe'
export const UPDATER_WORK_FOLDER = '.temp-launcher-updater'

export const useLauncherStore = defineStore('launcherStore', () => {
  const { bridge, server, config } = useOrvex()
  const isAutoStarting = ref(false)
  const closeToSystemTray = ref(false)
  const launcherWidth = ref(0)
  const launcherHeight = ref(0)

  console.log('init launcher store')
  const autostart = localStorage.getItem('autostart-launcher')
  if (autostart !== null) {
    isAutoStarting.value = autostart === 'true'
    console.log(isAutoStarting.value ? 'autostart is true' : 'autostart is false')
  }
  const toTray = localStorage.getItem('close-to-system-tray')
  if (toTray !== null) {
    closeToSystemTray.value = toTray === 'true'
    console.log(closeToSystemTray.value ? 'closeToSystemTray is true' : 'closeToSystemTray is false')
  }

  // Ctrl+P / Cmd+P would open the webview's print dialog.
  document.addEventListener(
    'keydown',
    (event) => {
      if ((event.ctrlKey || event.metaKey) && event.key === 'p') {
        event.preventDefault()
        event.stopImmediatePropagation()
      }
    },
    { capture: true },
  )

  bridge.window.innerSize().then(
    (size) => {
      launcherHeight.value = size.height
      launcherWidth.value = size.width
    },
    () => {},
  )

  function setAutoStart(flag) {
    console.log('Set Autostart to' + flag)
    isAutoStarting.value = flag
    localStorage.setItem('autostart-launcher', flag ? 'true' : 'false')
    bridge.invoke('set_autostart_enabled', { enabled: flag }).catch(() => {})
  }

  function setCloseToSystemTray(flag) {
    console.log('Set Close to system tray to' + flag)
    closeToSystemTray.value = flag
    localStorage.setItem('close-to-system-tray', flag ? 'true' : 'false')
  }

  async function closeSplashscreen() {
    let skipUpdate = false
    try {
      const matches = await bridge.cli.getMatches()
      console.log('found matches: ' + JSON.stringify(matches))
      skipUpdate = matches?.args?.skipUpdate?.value === true
    } catch (error) {
      // Without the matches this is an ordinary start: check for an update.
      console.warn('could not read the command line:', error)
    }
    // After an update the launcher is ending: the main window must not be shown.
    if (!skipUpdate && (await update())) return
    bridge.invoke('close_splashscreen').catch(() => {})
    console.log('closed splash')
  }

  async function removeUpdaterWorkFolder() {
    try {
      const folder = await bridge.path.join(await bridge.path.tempDir(), UPDATER_WORK_FOLDER)
      console.log('delete old launcher updater directory:' + folder)
    } catch {
      console.log('delete old launcher updater directory:' + UPDATER_WORK_FOLDER)
    }
    bridge.invoke('delete_launcher_updater_dir').catch(() => {})
  }

  // Runs the launcher updater and ends the launcher when the server announces a newer launcher.
  // Answers true when the launcher is ending.
  async function update() {
    let reply = false
    try {
      const address = server.urls.launcherVersion(await bridge.app.getVersion())
      console.log('request url for launcher version updates:' + address)
      const result = await server.send(address)
      reply = result.data
      if (!result.ok) console.error('fetch launcher version data error:' + server.reasonOf(result))
      console.log('launcher version response:', reply)
    } catch (error) {
      console.error('There was an error!', error)
      reply = false
    }
    const url = reply ? reply.url : undefined
    if (typeof url !== 'string' || url === '' || typeof reply.version !== 'string') {
      if (url) console.warn('launcher update reply without a usable url or version:', url, reply.version)
      console.log('no launcher update available')
      await removeUpdaterWorkFolder()
      return false
    }
    console.log('before invoke')
    try {
      await bridge.invoke('download_launcher_updater', {
        updaterDownloadPath: config.downloadServer + UPDATER_PATH,
        downloadPath: url,
        version: reply.version,
      })
    } catch (error) {
      // The updater never ran: go on with this launcher.
      console.error('launcher updater not started:', error)
      return false
    }
    console.log('after invoke')
    bridge.process.exit(0).catch(() => {})
    return true
  }

  return {
    isAutoStarting,
    closeToSystemTray,
    launcherWidth,
    launcherHeight,
    setAutoStart,
    setCloseToSystemTray,
    closeSplashscreen,
    update,
  }
})
