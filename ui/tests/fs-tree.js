// An in-memory folder tree behind a fake shell's file operations. A folder is a plain object whose
// keys list in insertion order (the listing order the test wants); a file is a text (stored as
// UTF-8) or a Uint8Array (stored as it is).
const isFolder = (node) => node !== null && typeof node === 'object' && !(node instanceof Uint8Array)

/** Wires `shell.fs` to a tree mounted at `base` (an absolute path). Answers the tree's handle. */
export function mountTree(shell, base, tree = {}) {
  const parts = (path) => path.split('/').filter(Boolean)
  const root = {}
  let at = root
  for (const name of parts(base).slice(0, -1)) at = at[name] = {}
  at[parts(base).at(-1)] = tree
  function find(path) {
    let node = root
    for (const part of parts(path)) {
      if (!isFolder(node) || !Object.prototype.hasOwnProperty.call(node, part)) return undefined
      node = node[part]
    }
    return node
  }
  const list = (path, node, recursive) =>
    Object.entries(node).map(([name, child]) => {
      const full = `${path}/${name}`
      if (!isFolder(child)) return { path: full, name }
      return { path: full, name, children: recursive ? list(full, child, true) : [] }
    })

  shell.fs.exists = (path) => Promise.resolve(find(path) !== undefined)
  shell.fs.readBinaryFile = (path) => {
    const node = find(path)
    if (node === undefined || isFolder(node)) return Promise.reject(`failed to read file at path: ${path}`)
    return Promise.resolve(node instanceof Uint8Array ? node : new TextEncoder().encode(node))
  }
  shell.fs.readTextFile = (path) => shell.fs.readBinaryFile(path).then((bytes) => new TextDecoder().decode(bytes))
  shell.fs.readDir = (path, options) => {
    const node = find(path)
    if (!isFolder(node)) return Promise.reject(`failed to read directory at path: ${path}`)
    return Promise.resolve(list(path.replace(/\/+$/, ''), node, !!options?.recursive))
  }

  return {
    find,
    /** Puts `node` at `path`, creating folders on the way. */
    put(path, node) {
      const names = parts(path)
      let folder = root
      for (const name of names.slice(0, -1)) folder = folder[name] ??= {}
      folder[names.at(-1)] = node
    },
    remove(path) {
      const names = parts(path)
      const folder = find('/' + names.slice(0, -1).join('/'))
      if (isFolder(folder)) delete folder[names.at(-1)]
    },
  }
}

/** A file's bytes in UTF-16 little-endian behind its byte-order mark. */
export function utf16le(text) {
  const bytes = new Uint8Array(2 + text.length * 2)
  bytes[0] = 0xff
  bytes[1] = 0xfe
  for (let i = 0; i < text.length; i++) {
    const unit = text.charCodeAt(i)
    bytes[2 + i * 2] = unit & 0xff
    bytes[3 + i * 2] = unit >> 8
  }
  return bytes
}

/** A file's bytes in UTF-8, optionally behind a byte-order mark. */
export function utf8(text, { bom = false } = {}) {
  const body = new TextEncoder().encode(text)
  if (!bom) return body
  const bytes = new Uint8Array(body.length + 3)
  bytes.set([0xef, 0xbb, 0xbf])
  bytes.set(body, 3)
  return bytes
}

/**
 * Wires `shell.fs` to the real file system, listing folders as the shell does: entries in readdir's
 * order, `children` for folders (a link to a folder included), `isSymlink` on links, links never
 * followed below the listed folder, and a recursive listing that starts at a link refused.
 */
export async function realFolders(shell) {
  const fs = await import('node:fs/promises')
  const list = async (dir, recursive) => {
    const out = []
    for (const name of await fs.readdir(dir)) {
      const full = `${dir.replace(/\/+$/, '')}/${name}`
      const link = (await fs.lstat(full)).isSymbolicLink()
      const folder = await fs.stat(full).then((s) => s.isDirectory(), () => false)
      const entry = { path: full, name }
      if (link) entry.isSymlink = true
      if (folder) entry.children = recursive && !link ? await list(full, true).catch(() => []) : []
      out.push(entry)
    }
    return out
  }
  const readDirCalls = []
  shell.fs.readDirCalls = readDirCalls
  shell.fs.readDir = async (path, options) => {
    readDirCalls.push(path)
    if (options?.recursive && (await fs.lstat(path).catch(() => null))?.isSymbolicLink())
      throw `failed to read directory at path: ${path} with error: Too many levels of symbolic links (os error 40)`
    return list(path, !!options?.recursive).catch((error) => Promise.reject(`failed to read directory at path: ${path} with error: ${error.message}`))
  }
  shell.fs.exists = (path) => fs.access(path).then(() => true, () => false)
  shell.fs.readBinaryFile = (path) => fs.readFile(path).then((b) => new Uint8Array(b), (e) => Promise.reject(`failed to open file at path: ${path} with error: ${e.message}`))
  shell.fs.readTextFile = (path) => shell.fs.readBinaryFile(path).then((bytes) => new TextDecoder().decode(bytes))
  return shell
}
