import eventList from '../../../src/protocol/events.json' with { type: 'json' }
import windowList from '../../../src/shell/window_operations.json' with { type: 'json' }

// The native command table as the interface sees it: each command with the arguments it reads, in
// its reading order, and their kinds ('text', 'boolean', 'u32', 'textPair': an array of two texts).
// The calling window and managed state are implicit and never sent. The native table
// (src/main/commands.cpp) is the one list: the interface_contract test fails when this one differs.
export const COMMANDS = Object.freeze({
  start_orvex_instance: { path: 'text', args: 'textPair' },
  check_pid: { requestPid: 'u32' },
  terminate_pid: { requestPid: 'u32' },
  delete_path_recursive: { path: 'text' },
  open_directory_in_explorer: { path: 'text' },
  open_log_path_in_explorer: {},
  logger_log: { message: 'text' },
  logger_warn: { message: 'text' },
  logger_error: { message: 'text' },
  send_log_files_via_email: { message: 'text', user: 'text', name: 'text' },
  encrypt_string: { value: 'text' },
  decrypt_string: { value: 'text' },
  set_autostart_enabled: { enabled: 'boolean' },
  get_startup_value: {},
  set_startup_value: {},
  setup_tray_with_quick_start: { quick: 'boolean' },
  setup_tray_with_termination: {},
  get_disk_info: {},
  zip_directory: {
    filePath: 'text',
    scenarioFileName: 'text',
    target: 'text',
    withSaveData: 'boolean',
    scenarioName: 'text',
  },
  unzip_directory: { source: 'text', target: 'text', replace: 'boolean' },
  delete_launcher_updater_dir: {},
  channel_to_backend: { message: 'text' },
  start_async_thread: { message: 'text' },
  close_splashscreen: {},
  download_launcher_updater: { updaterDownloadPath: 'text', downloadPath: 'text', version: 'text' },
})

// Events the native side emits to the pages, by the one list the native side's events.hpp is made
// of; each key is the native name in camel case (file_drop: fileDrop).
const camelCase = (name) => name.replace(/_([a-z])/g, (_, c) => c.toUpperCase())
export const EVENTS = Object.freeze(
  Object.fromEntries(eventList.events.map(({ name, text }) => [camelCase(name), text])),
)

// The window operations of the shell's script interface, each {name, takes?, answers?}, by the one
// list the shell's rows follow (src/shell/window_operations.json).
export const WINDOW_OPERATIONS = Object.freeze(windowList.operations.map((o) => Object.freeze({ ...o })))

// The members an operation takes, picked from its one argument.
export const operationArgs = ({ takes }, arg) =>
  takes ? Object.fromEntries(takes.map((key) => [key, arg?.[key]])) : undefined

// Keys the bridge message reserves for itself.
export const RESERVED_KEYS = Object.freeze(['cmd', 'callback', 'error'])
