// The web helper's protocol as the interface speaks it: message kinds, the request records (members
// in the order the helper expects them), status codes and activity kinds of its replies. The native
// side's src/protocol/helper.hpp is the one definition: the interface_contract test fails when this
// one differs.

export const HelperMessage = Object.freeze({
  DOWNLOAD: '[DOWNLOAD]',
  PATCH_PATH: '[PATCH_PATH]',
  DELETE: '[DELETE]',
  CONTINUE: '[CONTINUE]',
  PAUSE: '[PAUSE]',
  CANCEL: '[CANCEL]',
  UPDATE: '[UPDATE]',
  EXIT: '[EXIT]',
  STOP_HELPER_PROCESS: '[STOP_HELPER_PROCESS]',
})

// Answers of a helper start, the payload of "helperReadyChannel".
export const HelperStartAnswer = Object.freeze({
  READY: '[HELPER_READY]',
  DID_NOT_START: '[HELPER_DID_NOT_START]',
})

// What the web helper client takes the helper to be doing.
export const HelperRequestState = Object.freeze({ NONE: 0, DOWNLOADING: 1, DELETING: 2, PATCHING: 3, PAUSED: 4 })

export const HelperStatusCode = Object.freeze({ OK: 0, BAD_REQUEST: 1, FAILED: 2 })

export const HelperActivityKind = Object.freeze({
  UPDATE: 0,
  DOWNLOAD: 1,
  FAILED: 2,
  METADATA: 3,
  COMPRESSION: 4,
  UPLOAD: 5,
  PATCH_CREATION: 6,
  NONE: 7,
  PATCH: 8,
})

// "ThreadAmount": the helper holds it to MIN..MAX and takes DEFAULT when it is absent.
export const HelperThreadAmount = Object.freeze({ DEFAULT: 4, MIN: 1, MAX: 16 })

/** The request text: the kind alone, or the kind, "_" and the record's JSON (undefined members left out). */
export function requestText(kind, record) {
  return record === undefined ? kind : `${kind}_${JSON.stringify(record)}`
}

const ALONE = new Set(Object.values(HelperMessage))

/**
 * What a log line may show of a request: a kind sent alone whole, else the text up to its first "_".
 * The JSON part carries the token.
 */
export function requestKind(text) {
  if (ALONE.has(text)) return text
  const cut = text.indexOf('_')
  return cut < 0 ? text : text.slice(0, cut)
}

export const downloadRequest = ({ WebUrl, Token, ThreadAmount, FreeDiskSpace, Version, LocalInstallDir }) => ({
  WebUrl,
  Token,
  ThreadAmount,
  FreeDiskSpace,
  Version,
  LocalInstallDir,
})

export const patchPathRequest = ({ PatchPath, LocalInstallDir, ThreadAmount, Token }) => ({
  PatchPath,
  LocalInstallDir,
  ThreadAmount,
  Token,
})

export const deleteRequest = ({ LocalInstallDir }) => ({ LocalInstallDir })

export const continueRequest = ({ Token, LocalInstallDir, ThreadAmount }) => ({ Token, LocalInstallDir, ThreadAmount })
