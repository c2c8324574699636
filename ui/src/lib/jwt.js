// The payload of a JSON Web Token (RFC 7519), Base64url decoded (padding optional) and parsed.
export function decodeJwtPayload(token) {
  const parts = typeof token === 'string' ? token.split('.') : []
  try {
    JSON.parse(decodeBase64Url(parts[0]))
    return JSON.parse(decodeBase64Url(parts[1]))
  } catch {
    throw new Error('Invalid JWT token')
  }
}

function decodeBase64Url(text) {
  if (typeof text !== 'string' || !/^[A-Za-z0-9_-]*={0,2}$/.test(text)) throw new Error('not base64url')
  let b64 = text.replace(/=+$/, '').replace(/-/g, '+').replace(/_/g, '/')
  if (b64.length % 4 === 1) throw new Error('not base64url')
  b64 += '='.repeat((4 - (b64.length % 4)) % 4)
  const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))
  return new TextDecoder('utf-8', { fatal: true }).decode(bytes)
}
