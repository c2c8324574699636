// Sends the page console to the launcher log, and console errors to the error report when the user
// consented. Arguments are joined like Array.prototype.join(","), never serialised: a record reads
// "[object Object]", which keeps tokens in logged replies out of the log.

export function joinConsoleArgs(args) {
  return args
    .map((arg) => {
      if (arg === null || arg === undefined) return ''
      try {
        return String(arg)
      } catch {
        return '[object Object]'
      }
    })
    .join(',')
}

/**
 * @param {object} options
 * @param {() => boolean} options.reportsWanted the user's consent, asked at each console error
 * @param {() => object} options.reportUser the user record a report names, asked only with consent
 */
export function installConsoleForwarding({ bridge, reportsWanted, reportUser, target = globalThis.console }) {
  const ignore = () => {}
  const send = (cmd, message) => bridge.invoke(cmd, { message }).catch(ignore)
  let reporting = false

  // An error raised while the report is being prepared (a store created for it logging an error)
  // is logged but does not start a second report.
  function report(message) {
    if (reporting) return
    reporting = true
    try {
      if (reportsWanted() !== true) return
      const user = reportUser()
      bridge
        .invoke('send_log_files_via_email', {
          message,
          // Before a login there is no id: the key stays out and the native side refuses the call.
          user: user.id === undefined || user.id === null ? undefined : String(user.id),
          name: `${user.firstName ?? ''} ${user.lastName ?? ''}`,
        })
        .catch(ignore)
    } catch {
      // Reporting must never break the page's own error path.
    } finally {
      reporting = false
    }
  }

  target.log = (...args) => send('logger_log', joinConsoleArgs(args))
  target.warn = (...args) => send('logger_warn', joinConsoleArgs(args))
  target.error = (...args) => {
    const message = joinConsoleArgs(args)
    send('logger_error', message)
    report(message)
  }
}
