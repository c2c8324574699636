// Names every emitted asset "<stem>.<first 8 hex digits of the SHA-256 of its bytes>.<ext>" and fixes
// the references to it. The launcher takes the names as they come, but its asset table promises that
// the eight digits are the file's own hash, which Rollup's hashes are not.
import { createHash } from 'node:crypto'

const hex8 = (bytes) => createHash('sha256').update(bytes).digest('hex').slice(0, 8)

// "assets/orvex.Bx3_k1.png" -> ["assets/", "orvex", ".png"]
function splitName(fileName) {
  const m = /^(.*\/)?([^/]+?)\.[^./]+(\.[^./]+)$/.exec(fileName)
  if (!m) throw new Error(`unexpected asset name ${fileName}`)
  return [m[1] ?? '', m[2], m[3]]
}

function replaceAll(text, renames) {
  for (const [from, to] of renames) text = text.split(from).join(to)
  return text
}

export function contentHashNames() {
  return {
    name: 'orvex-content-hash-names',
    enforce: 'post',
    apply: 'build',
    // After the bundler's own hooks of this stage, which still write into the scripts (the import
    // helper's list of each import()).
    generateBundle: { order: 'post', handler: hashNames },
  }
  function hashNames(_options, bundle) {
    const renames = new Map()
    const rename = (file, newName) => {
      if (newName === file.fileName) return
      renames.set(file.fileName, newName)
      delete bundle[file.fileName]
      file.fileName = newName
      bundle[newName] = file
    }
    const files = Object.values(bundle)
    const isHtml = (f) => f.fileName.endsWith('.html')
    const isCss = (f) => f.type === 'asset' && f.fileName.endsWith('.css')
    // Images first (they reference nothing), then the stylesheet (may reference images), then the
    // script (references both), the page last.
    for (const f of files.filter((f) => f.type === 'asset' && !isHtml(f) && !isCss(f))) {
      const [dir, stem, ext] = splitName(f.fileName)
      rename(f, `${dir}${stem}${'.'}${hex8(f.source)}${ext}`)
    }
    for (const f of files.filter(isCss)) {
      f.source = replaceAll(String(f.source), renames)
      rename(f, `assets/index.${hex8(f.source)}.css`)
    }
    // Scripts after the scripts they import (their names are in the importer's code, relative:
    // "./splash.<hash>.js"); the entry keeps the name index.
    const chunks = files.filter((f) => f.type === 'chunk')
    const done = new Set()
    const renameChunk = (f) => {
      if (done.has(f)) return
      done.add(f)
      for (const name of [...f.imports, ...f.dynamicImports]) {
        const imported = chunks.find((c) => c.fileName === name)
        if (imported) renameChunk(imported)
      }
      f.code = replaceAll(f.code, renames)
      const oldBase = f.fileName.slice(f.fileName.lastIndexOf('/') + 1)
      rename(f, `assets/${f.isEntry ? 'index' : f.name}.${hex8(f.code)}.js`)
      renames.set(`./${oldBase}`, `./${f.fileName.slice(f.fileName.lastIndexOf('/') + 1)}`)
    }
    chunks.forEach(renameChunk)
    for (const f of files.filter(isHtml)) f.source = replaceAll(String(f.source), renames)
  }
}
