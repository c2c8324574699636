// The native command table as the interface sees it: each command with the argument keys it reads.
// The calling window and managed state are implicit and never sent.
export const COMMANDS = Object.freeze({
  start_orvex_instance: ['path', 'args'],
  check_pid: ['requestPid'],
  terminate_pid: ['requestPid'],
  delete_path_recursive: ['path'],
  open_directory_in_explorer: ['path'],
  open_log_path_in_explorer: [],
  logger_log: ['message'],
  logger_warn: ['message'],
  logger_error: ['message'],
  send_log_files_via_email: ['message', 'user', 'name'],
  encrypt_string: ['value'],
  decrypt_string: ['value'],
  set_autostart_enabled: ['enabled'],
  get_startup_value: [],
  set_startup_value: [],
  setup_tray_with_quick_start: ['quick'],
  setup_tray_with_termination: [],
  get_disk_info: [],
  zip_directory: ['filePath', 'scenarioFileName', 'target', 'withSaveData', 'scenarioName'],
  unzip_directory: ['source', 'target', 'replace'],
  delete_launcher_updater_dir: [],
  channel_to_backend: ['message'],
  start_async_thread: ['message'],
  close_splashscreen: [],
  download_launcher_updater: ['updaterDownloadPath', 'downloadPath', 'version'],
})

// Events the native side emits to the pages.
export const EVENTS = Object.freeze({
  channelToFrontend: 'channelToFrontend',
  helperReadyChannel: 'helperReadyChannel',
  diskChannel: 'diskChannel',
  fileAlreadyExists: 'file-already-exists',
  startDefault: 'start-default',
  terminateApp: 'terminate-app',
  fileDrop: 'orvex://file-drop',
})

// Keys the bridge message reserves for itself.
export const RESERVED_KEYS = Object.freeze(['cmd', 'callback', 'error'])
