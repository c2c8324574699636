// Draws the product logo (1024 x 1024 RGBA PNG): a dark disc with an amber rim, a bold amber "O" and a
// tilted orbit with its satellite. Run once after changing the artwork:
//   node build/make-logo.mjs src/assets/orvex.png
import { writeFileSync } from 'node:fs'
import { deflateSync } from 'node:zlib'

const SIZE = 1024
const C = SIZE / 2
const SS = 3 // samples per axis

const amberTop = [251, 191, 36]
const amberBottom = [217, 119, 6]
const disc = [27, 32, 46]
const discEdge = [15, 18, 27]
const orbit = [253, 230, 138]

const mix = (a, b, t) => a.map((v, i) => v + (b[i] - v) * t)
const clamp01 = (t) => Math.min(1, Math.max(0, t))

// Signed distances in pixels (negative inside).
const circle = (x, y, r) => Math.hypot(x, y) - r
const ring = (x, y, r, w) => Math.abs(Math.hypot(x, y) - r) - w / 2
function ellipseRing(x, y, a, b, angle, w) {
  const c = Math.cos(angle), s = Math.sin(angle)
  const u = x * c + y * s, v = -x * s + y * c
  const f = (u * u) / (a * a) + (v * v) / (b * b) - 1
  const g = Math.hypot((2 * u) / (a * a), (2 * v) / (b * b)) || 1
  return Math.abs(f / g) - w / 2
}

// Paints the layers from back to front; returns premultiplied-free RGBA for one sample.
function sample(px, py) {
  const x = px - C, y = py - C
  let rgb = [0, 0, 0], alpha = 0
  const over = (color, a) => {
    const outA = a + alpha * (1 - a)
    if (outA > 0) rgb = rgb.map((v, i) => (color[i] * a + v * alpha * (1 - a)) / outA)
    alpha = outA
  }
  const cover = (d) => clamp01(0.5 - d) // one-pixel soft edge
  const r = Math.hypot(x, y)
  over(mix(disc, discEdge, clamp01(r / 470)), cover(circle(x, y, 470)))
  over(mix(amberTop, amberBottom, clamp01((y + 470) / 940)), cover(ring(x, y, 452, 30)))
  const angle = -0.5
  const orbitBack = y * Math.cos(angle) - x * Math.sin(angle) < 0
  if (orbitBack) over(orbit, 0.55 * cover(ellipseRing(x, y, 380, 120, angle, 16)))
  over(mix(amberTop, amberBottom, clamp01((y + 260) / 520)), cover(ring(x, y, 215, 110)))
  if (!orbitBack) over(orbit, 0.95 * cover(ellipseRing(x, y, 380, 120, angle, 16)))
  const sx = 380 * Math.cos(0.35), sy = 120 * Math.sin(0.35)
  const satX = sx * Math.cos(angle) - sy * Math.sin(angle), satY = sx * Math.sin(angle) + sy * Math.cos(angle)
  over([255, 251, 235], cover(circle(x - satX, y - satY, 34)))
  return [...rgb, alpha]
}

const raw = Buffer.alloc(SIZE * (SIZE * 4 + 1))
for (let py = 0; py < SIZE; py++) {
  const row = py * (SIZE * 4 + 1)
  raw[row] = 0
  for (let px = 0; px < SIZE; px++) {
    let acc = [0, 0, 0, 0]
    for (let j = 0; j < SS; j++)
      for (let i = 0; i < SS; i++) {
        const s = sample(px + (i + 0.5) / SS, py + (j + 0.5) / SS)
        acc = [acc[0] + s[0] * s[3], acc[1] + s[1] * s[3], acc[2] + s[2] * s[3], acc[3] + s[3]]
      }
    const a = acc[3] / (SS * SS)
    const o = row + 1 + px * 4
    raw[o] = a ? Math.round(acc[0] / acc[3]) : 0
    raw[o + 1] = a ? Math.round(acc[1] / acc[3]) : 0
    raw[o + 2] = a ? Math.round(acc[2] / acc[3]) : 0
    raw[o + 3] = Math.round(a * 255)
  }
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1
  return c >>> 0
})
const crc32 = (buf) => {
  let c = 0xffffffff
  for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8)
  return (c ^ 0xffffffff) >>> 0
}
const chunk = (type, data) => {
  const len = Buffer.alloc(4)
  len.writeUInt32BE(data.length)
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data])
  const crc = Buffer.alloc(4)
  crc.writeUInt32BE(crc32(body))
  return Buffer.concat([len, body, crc])
}
const ihdr = Buffer.alloc(13)
ihdr.writeUInt32BE(SIZE, 0)
ihdr.writeUInt32BE(SIZE, 4)
ihdr[8] = 8 // bit depth
ihdr[9] = 6 // RGBA
const png = Buffer.concat([
  Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
  chunk('IHDR', ihdr),
  chunk('IDAT', deflateSync(raw, { level: 9 })),
  chunk('IEND', Buffer.alloc(0)),
])
writeFileSync(process.argv[2] ?? 'orvex.png', png)
