// Seeded test data for the scripts that drive the yjs reference library: the same seed gives the
// same traffic, byte for byte.
//
//   const { rand, int } = seededRandom(seed)   // rand() in [0, 1), int(n) in [0, n)
//   seedCryptoRandom(int)                      // before yjs is loaded

import { webcrypto } from 'node:crypto'

// mulberry32: small, seedable, good enough for test data.
export function seededRandom(seed) {
  let state = seed >>> 0
  const rand = () => {
    state = (state + 0x6D2B79F5) >>> 0
    let t = state
    t = Math.imul(t ^ (t >>> 15), t | 1)
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61)
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296
  }
  return { rand, int: n => Math.floor(rand() * n) }
}

// Every Y.Doc draws a guid and a client id from the system's secure random source; test traffic
// needs neither to be unpredictable, so the library gets the seeded generator instead. Call it
// before the library is loaded: it binds the function on load.
export function seedCryptoRandom(int) {
  webcrypto.getRandomValues = (array) => {
    const bytes = new Uint8Array(array.buffer, array.byteOffset, array.byteLength)
    for (let i = 0; i < bytes.length; i++) bytes[i] = int(256)
    return array
  }
}
