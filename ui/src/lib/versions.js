// The catalogue's pure rules: the version order, groups by major.minor, folder names and keys.

export const EntryType = Object.freeze({ VERSION: 'Version', NIGHTLY: 'Nightly' })

export const MANIFEST_FILE = 'orvex_manifest.json'
export const DOWNLOAD_INFO_FILE = 'download_info.json'
export const PRODUCT_EXECUTABLE = 'Orvex.exe'
export const NIGHTLY_PREFIX = 'Nightly_'

export const Keys = Object.freeze({
  localPath: (name) => 'local-path-' + name,
  localSize: (name) => 'local-size-' + name,
  nightlyPubDate: (folder) => 'nightly-pub-date-' + folder,
  defaultVersion: 'default-version',
  currentDownloadDir: 'current-download-dir',
  downloadDirectory: 'download-directory',
})

const isEmptyRecord = (value) => !value || typeof value !== 'object' || Object.keys(value).length === 0
export { isEmptyRecord }

/** The dot-separated parts of a version text without its first letter "b". */
export const versionParts = (text) => String(text ?? '').replace('b', '').split('.')

const number = (part) => (part !== undefined && /^\d+$/.test(part) ? Number(part) : null)

/**
 * Newest first: negative when `a` is newer than `b`. The first three parts decide as numbers; a part
 * that is missing or not a number is equal to any other.
 */
export function compareVersions(a, b) {
  const pa = versionParts(a)
  const pb = versionParts(b)
  for (let i = 0; i < 3; i++) {
    const x = number(pa[i])
    const y = number(pb[i])
    if (x === null || y === null || x === y) continue
    return y - x
  }
  return 0
}

/** A new list of the entries, newest version first; equal ones keep their order. */
export const sortNewestFirst = (entries) => [...entries].sort((a, b) => compareVersions(a.version, b.version))

/** The same major and minor number (compared as numbers). */
export function sameMajorMinor(a, b) {
  const pa = String(a ?? '').split('.')
  const pb = String(b ?? '').split('.')
  return Number(pa[0]) === Number(pb[0]) && Number(pa[1]) === Number(pb[1])
}

/**
 * One entry per major.minor, newest group first: its newest patch, or with `preferInstalled` its
 * newest installed patch when the newest is not installed.
 */
export function distinctPatchVersions(entries, { preferInstalled = true, beta = false, live = true } = {}) {
  const sorted = sortNewestFirst(
    entries.filter((e) => String(e.version ?? '').includes('.') && e.isBeta === beta && e.isLive === live),
  )
  const result = []
  let representative = null
  for (const entry of sorted) {
    if (representative && sameMajorMinor(entry.version, representative.version)) {
      if (preferInstalled && !representative.isInstalled && entry.isInstalled) {
        result.splice(result.indexOf(representative), 1, entry)
        representative = entry
      }
      continue
    }
    result.push(entry)
    representative = entry
  }
  return { sorted, result }
}

/** The newest entry that is a later patch of the same major.minor (same beta letter, same release). */
export function newestPatchOf(entries, entry) {
  const hasB = (e) => String(e.version ?? '').includes('b')
  const own = versionParts(entry?.version)
  if (own.length < 3) return undefined
  const candidates = entries.filter((e) => {
    if (hasB(e) !== hasB(entry) || e.isLive !== entry.isLive) return false
    const parts = versionParts(e.version)
    return (
      parts.length >= 3 &&
      Number(parts[0]) === Number(own[0]) &&
      Number(parts[1]) === Number(own[1]) &&
      Number(parts[2]) > Number(own[2])
    )
  })
  return sortNewestFirst(candidates)[0]
}

/** The branch a folder name stands for ("Nightly_" + branch), or null for any other name. */
export const branchOfNightlyFolder = (name) =>
  typeof name === 'string' && name.startsWith(NIGHTLY_PREFIX) && name.length > NIGHTLY_PREFIX.length
    ? name.slice(NIGHTLY_PREFIX.length)
    : null

/** The last element of a path, split at the shell's separator. */
export const lastPathElement = (path, sep) =>
  String(path)
    .split(sep)
    .filter((part) => part !== '')
    .at(-1) ?? ''

/** The folder that holds a path, split at the shell's separator. */
export function parentPath(path, sep) {
  const parts = String(path).split(sep)
  while (parts.length > 1 && parts.at(-1) === '') parts.pop()
  parts.pop()
  const parent = parts.join(sep)
  return parent === '' && String(path).startsWith(sep) ? sep : parent
}

// A disk with less free space than this is short of room; another one needs more to be offered.
export const SPACE_ALARM_BYTES = 40 * 1024 ** 3

/** Bytes as gibibytes with two decimals and " GB". */
export const gigabytes = (bytes) => (bytes / 1024 ** 3).toFixed(2) + ' GB'
