// Differential checks of the native fold (the yjs_fold tool) against the yjs reference library.
//
//   node differential.mjs PATH/TO/yjs_fold [--cases N] [--seed S] [--corpus DIR] [--dump DIR]
//
// --corpus writes small cases as fuzz inputs, --dump writes failing cases; YJS_DIFF_DUMP_CASE=i
// prints case i, YJS_DIFF_SHOW_NONIDENTICAL=1 shows results that differ from Y.mergeUpdates.
//
// Random multi-client edit traces (a "prosemirror" XML fragment with nested elements and
// formatted text, a map, an array, a text with embeds and formats, sub-documents) give pairs of
// (prior state, update): full states, single transactions, merged subsets with missing
// dependencies, partial states cut at random clocks (also inside surrogate pairs), each input in
// version 1 or version 2. Every pair is folded natively (one tool process for all of them) and
// by the reference (both applied to a fresh Y.Doc). The native result, loaded into a fresh
// Y.Doc, must give the same toJSON(), XML string, state vector and delete set; where
// dependencies were missing, both documents must still agree once the rest arrives. Three
// effects of the reference's document model that its own struct merge (Y.mergeUpdates) does not
// have either are recognised narrowly and counted apart (see surrogateSplitOnly,
// formatCleanupOnly, pendingOrderOnly). The share of results byte-identical to
// Y.mergeUpdates([prior, update]) is reported.
import { spawnSync } from 'node:child_process'
import * as fs from 'node:fs'
import * as path from 'node:path'
import { seededRandom, seedCryptoRandom } from './seeded.mjs'

const args = process.argv.slice(2)
const tool = args[0]
if (!tool) {
  console.error('usage: node differential.mjs PATH/TO/yjs_fold [--cases N] [--seed S] [--corpus DIR]')
  process.exit(2)
}
const opt = (name, dflt) => {
  const i = args.indexOf(name)
  return i >= 0 ? args[i + 1] : dflt
}
const wantedCases = Number(opt('--cases', process.env.YJS_DIFF_CASES || 2000))
const corpusDir = opt('--corpus', null)
const dumpDir = opt('--dump', null)

const { rand, int } = seededRandom(Number(opt('--seed', process.env.YJS_DIFF_SEED || 20240611)))
// The secure random source would also cost more than the rest of a case.
seedCryptoRandom(int)
const Y = await import('yjs')
const encoding = await import('lib0/encoding')
const pick = arr => arr[int(arr.length)]
const chance = p => rand() < p

const PIECES = ['a', 'b', 'c', 'lorem ', 'ipsum', ' ', '\n', 'é', 'ß', '中文', '😀', '👍🏽', '𝒳', 'z', '"q"', '\\', '\t']
const randText = () => {
  let s = ''
  const n = 1 + int(4)
  for (let i = 0; i < n; i++) s += pick(PIECES)
  return s
}
const randValue = (depth = 0) => {
  switch (int(depth > 1 ? 7 : 9)) {
    case 0: return int(1000) - 500
    case 1: return pick([0.5, -1.25, 3.14159, 1e21, 2 ** 40, -0, 1e-7])
    case 2: return randText()
    case 3: return chance(0.5)
    case 4: return null
    case 5: return new Uint8Array([int(256), int(256), int(256)])
    case 6: return 2 ** 31 + int(1000)
    case 7: return [randValue(depth + 1), randValue(depth + 1)]
    default: return { k: randValue(depth + 1), [pick(['x', 'y', '10', '2'])]: randValue(depth + 1) }
  }
}
const MARKS = [{ bold: true }, { italic: true }, { link: { href: 'https://example.org/a' } }, { code: true }, { bold: null }]
const NODES = ['paragraph', 'heading', 'blockquote', 'bullet_list', 'list_item', 'code_block']

// --- random edits -----------------------------------------------------------------------------

const allXmlTexts = (node, out = []) => {
  node.toArray().forEach(c => {
    if (c instanceof Y.XmlText) out.push(c)
    else if (c instanceof Y.XmlElement) allXmlTexts(c, out)
  })
  return out
}
const allXmlElements = (node, out = []) => {
  node.toArray().forEach(c => {
    if (c instanceof Y.XmlElement) {
      out.push(c)
      allXmlElements(c, out)
    }
  })
  return out
}

const newParagraph = () => {
  const el = new Y.XmlElement(pick(NODES))
  if (chance(0.5)) el.setAttribute('level', String(1 + int(3)))
  if (chance(0.3)) el.setAttribute('pinId', 'p' + int(100))
  const t = new Y.XmlText()
  t.insert(0, randText(), chance(0.4) ? pick(MARKS) : undefined)
  el.insert(0, [t])
  if (chance(0.3)) {
    const inner = new Y.XmlElement('paragraph')
    const t2 = new Y.XmlText()
    t2.insert(0, randText())
    inner.insert(0, [t2])
    el.insert(1, [inner])
  }
  return el
}

const editText = (t) => {
  const len = t.length
  const r = int(5)
  if (r <= 1 || len === 0) t.insert(int(len + 1), randText(), chance(0.4) ? pick(MARKS) : undefined)
  else if (r === 2) {
    const i = int(len)
    t.delete(i, 1 + int(Math.min(4, len - i)))
  } else if (r === 3) {
    const i = int(len)
    t.format(i, 1 + int(Math.min(5, len - i)), pick(MARKS))
  } else if (t instanceof Y.Text && !(t instanceof Y.XmlText)) {
    t.insertEmbed(int(len + 1), { image: 'img' + int(10) }, chance(0.5) ? { width: int(100) } : undefined)
  } else {
    t.insert(int(len + 1), randText())
  }
}

const edit = (doc) => {
  const frag = doc.getXmlFragment('prosemirror')
  const map = doc.getMap('map')
  const arr = doc.getArray('array')
  const text = doc.getText('text')
  doc.transact(() => {
    const n = 1 + int(3)
    for (let k = 0; k < n; k++) {
      switch (int(10)) {
        case 0: frag.insert(int(frag.length + 1), [newParagraph()]); break
        case 1: {
          if (frag.length > 0 && chance(0.5)) frag.delete(int(frag.length), 1)
          else frag.insert(int(frag.length + 1), chance(0.1) ? [new Y.XmlHook('mention')] : [newParagraph()])
          break
        }
        case 2:
        case 3: {
          const ts = allXmlTexts(frag)
          if (ts.length) editText(pick(ts))
          else frag.insert(0, [newParagraph()])
          break
        }
        case 4: {
          const els = allXmlElements(frag)
          if (els.length) {
            const el = pick(els)
            if (chance(0.7)) el.setAttribute(pick(['level', 'align', 'pinId']), String(int(5)))
            else el.removeAttribute(pick(['level', 'align']))
          }
          break
        }
        case 5: {
          const r = int(6)
          const key = pick(['a', 'b', 'c', 'd', '1', '20'])
          if (r === 0) map.delete(key)
          else if (r === 1) {
            const m = new Y.Map()
            m.set('x', randValue())
            map.set(key, m)
          } else if (r === 2 && chance(0.3)) map.set(key, new Y.Doc({ guid: 'sub-' + int(1000) }))
          else map.set(key, randValue())
          break
        }
        case 6: {
          const len = arr.length
          if (len > 0 && chance(0.35)) {
            const i = int(len)
            arr.delete(i, 1 + int(Math.min(3, len - i)))
          } else if (chance(0.15)) {
            const inner = new Y.Array()
            inner.insert(0, [randValue()])
            arr.insert(int(len + 1), [inner])
          } else {
            arr.insert(int(len + 1), [randValue(), randValue()].slice(0, 1 + int(2)))
          }
          break
        }
        default: editText(text)
      }
    }
  })
}

// --- cases ------------------------------------------------------------------------------------

const randomStateVector = (doc) => {
  const sv = Y.decodeStateVector(Y.encodeStateVector(doc))
  const out = new Map()
  sv.forEach((clock, client) => {
    if (chance(0.8)) out.set(client, int(clock + 1))
  })
  return out
}
const v1ToMaybeV2 = (u) => chance(0.3) ? { bytes: Y.convertUpdateFormatV1ToV2(u), v2: true } : { bytes: u, v2: false }

// A scenario: several documents editing concurrently with random partial syncs; each one yields a
// handful of (prior, update) pairs.
const scenario = () => {
  const n = 2 + int(3)
  const docs = []
  const log = []
  for (let i = 0; i < n; i++) {
    const d = new Y.Doc({ gc: chance(0.8) })
    do {
      d.clientID = chance(0.5) ? 1 + int(20) : (int(2 ** 32) >>> 0)
    } while (docs.some(o => o.clientID === d.clientID))
    d.on('update', (u, origin) => { if (origin !== 'sync') log.push(u) })
    docs.push(d)
  }
  const steps = 4 + int(28)
  for (let s = 0; s < steps; s++) {
    if (chance(0.2)) {
      const a = pick(docs)
      const b = pick(docs)
      if (a !== b) Y.applyUpdate(b, Y.encodeStateAsUpdate(a, Y.encodeStateVector(b)), 'sync')
    } else {
      edit(pick(docs))
    }
  }
  const subset = () => {
    const chosen = log.filter(() => chance(0.5))
    return chosen.length ? Y.mergeUpdates(chosen) : (log.length ? pick(log) : Y.encodeStateAsUpdate(new Y.Doc()))
  }
  const cases = []
  const k = 4 + int(6)
  for (let i = 0; i < k; i++) {
    let prior = null
    let update
    switch (int(6)) {
      case 0: prior = Y.encodeStateAsUpdate(pick(docs)); update = log.length ? pick(log) : subset(); break
      case 1: prior = Y.encodeStateAsUpdate(pick(docs)); update = Y.encodeStateAsUpdate(pick(docs), Y.encodeStateVector(randomStateVector(pick(docs)))); break
      case 2: prior = subset(); update = subset(); break
      case 3: update = chance(0.5) ? subset() : Y.encodeStateAsUpdate(pick(docs)); break
      case 4: prior = Y.encodeStateAsUpdate(pick(docs), Y.encodeStateVector(randomStateVector(pick(docs)))); update = subset(); break
      default: prior = Y.encodeStateAsUpdate(pick(docs)); update = Y.encodeStateAsUpdate(pick(docs)); break
    }
    const p = prior === null ? null : v1ToMaybeV2(prior)
    const u = v1ToMaybeV2(update)
    cases.push({ prior: p, update: u, priorV1: prior, updateV1: update, rest: log })
  }
  return cases
}

// Legacy JSON content (no longer written by the library, still read): an array of JSON items.
const legacyJsonCase = () => {
  const e = encoding.createEncoder()
  const client = 1 + int(50)
  const items = [randValue(), randValue(), randValue()]
  encoding.writeVarUint(e, 1) // one client
  encoding.writeVarUint(e, 2) // two structs
  encoding.writeVarUint(e, client)
  encoding.writeVarUint(e, 0)
  encoding.writeUint8(e, 2) // JSON content, parent by name
  encoding.writeVarUint(e, 1)
  encoding.writeVarString(e, 'json')
  encoding.writeVarUint(e, items.length)
  items.forEach(v => encoding.writeVarString(e, v === undefined ? 'undefined' : JSON.stringify(v instanceof Uint8Array ? Array.from(v) : v)))
  encoding.writeUint8(e, 2 | 0x80) // JSON content after the first
  encoding.writeVarUint(e, client)
  encoding.writeVarUint(e, items.length - 1)
  encoding.writeVarUint(e, 1)
  encoding.writeVarString(e, 'undefined')
  encoding.writeVarUint(e, 1) // delete set: one client
  encoding.writeVarUint(e, client)
  encoding.writeVarUint(e, 1)
  encoding.writeVarUint(e, 1)
  encoding.writeVarUint(e, 1)
  const full = encoding.toUint8Array(e)
  // The prior state holds a cut of it, so the fold has to split JSON content.
  const d = new Y.Doc()
  d.getArray('json')
  Y.applyUpdate(d, full)
  const part = Y.encodeStateAsUpdate(d, Y.encodeStateVector(new Map([[client, 1 + int(2)]])))
  return { prior: v1ToMaybeV2(full), update: v1ToMaybeV2(part), priorV1: full, updateV1: part, rest: [] }
}

// --- comparison -------------------------------------------------------------------------------

const fresh = () => {
  const d = new Y.Doc()
  d.getXmlFragment('prosemirror')
  d.getMap('map')
  d.getArray('array')
  d.getText('text')
  d.getArray('json')
  return d
}
const apply = (doc, input) => input.v2 ? Y.applyUpdateV2(doc, input.bytes) : Y.applyUpdate(doc, input.bytes)
const eqBytes = (a, b) => a.length === b.length && Buffer.from(a).equals(Buffer.from(b))
// Map entries have no order in the document model (toJSON lists them in integration order).
const canonical = (v) => {
  if (v instanceof Y.Doc) return { subdoc: v.guid }
  if (Array.isArray(v)) return v.map(canonical)
  if (v !== null && typeof v === 'object' && !(v instanceof Uint8Array)) {
    const o = {}
    Object.keys(v).sort().forEach(k => { o[k] = canonical(v[k]) })
    return o
  }
  return v
}
const state = (d) => ({
  json: JSON.stringify(canonical(d.toJSON())),
  xml: d.getXmlFragment('prosemirror').toString(),
  sv: Buffer.from(Y.encodeStateVector(d)).toString('hex'),
  ds: Buffer.from(Y.encodeSnapshot(Y.snapshot(d))).toString('hex'),
  pending: d.store.pendingStructs !== null || d.store.pendingDs !== null
})
const diff = (a, b) => Object.keys(a).filter(k => a[k] !== b[k])

// Applying an update splits existing items at the origins of every struct it reads, also of
// structs it then skips as already known. A split between the halves of a surrogate pair turns
// both into U+FFFD. The struct-level merge of the reference library (Y.mergeUpdates) never reads
// the skipped structs' origins, so its result keeps the pair: such a case is counted apart when
// the native result loads exactly as Y.mergeUpdates' does, and the two documents differ only
// in surrogate pairs the reference replaced (and in format marks its text clean-up deleted, see
// formatCleanupOnly).
const astral = /[\u{10000}-\u{10FFFF}]/gu
const surrogateSplitOnly = (c, ref, nat) => {
  const viaMerge = fresh()
  Y.applyUpdate(viaMerge, c.priorV1 === null ? c.updateV1 : Y.mergeUpdates([c.priorV1, c.updateV1]))
  if (diff(state(viaMerge), state(nat)).length) return false
  const a = state(ref)
  const b = state(nat)
  if (a.sv !== b.sv || a.pending !== b.pending) return false
  if (a.ds !== b.ds && !formatCleanupOnly(ref, nat, ['ds'])) return false
  const blur = s => s.replace(astral, '\uFFFD\uFFFD')
  return blur(a.json) === blur(b.json) && blur(a.xml) === blur(b.xml) && a.json.includes('\uFFFD')
}

// The reference's sequential application depends on the order: with structs waiting for
// missing dependencies it can leave integrable structs pending, and its text clean-up deletes
// different format marks (applying the same two updates in the other order, or their
// Y.mergeUpdates, gives another document). Such a case is counted apart when the native result
// equals both of those, and either only the delete set differs or, with pending structs, the
// reference and the native result agree once the rest of the trace arrives.
const pendingOrderOnly = (c, ref, nat, body) => {
  const viaMerge = fresh()
  Y.applyUpdate(viaMerge, c.priorV1 === null ? c.updateV1 : Y.mergeUpdates([c.priorV1, c.updateV1]))
  const reverse = fresh()
  apply(reverse, c.update)
  if (c.prior) apply(reverse, c.prior)
  const b = state(nat)
  if (diff(state(viaMerge), b).length || diff(state(reverse), b).length) return false
  if (diff(state(ref), b).every(k => k === 'ds')) return true
  if (!ref.store.pendingStructs || !c.rest.length) return false
  const all = Y.mergeUpdates(c.rest)
  const r2 = fresh()
  if (c.prior) apply(r2, c.prior)
  apply(r2, c.update)
  Y.applyUpdate(r2, all)
  const n2 = fresh()
  Y.applyUpdate(n2, body)
  Y.applyUpdate(n2, all)
  return diff(state(r2), state(n2)).length === 0
}

// After a transaction the reference's text type deletes format marks that no longer enclose
// anything: a local edit the document model makes, not part of either update, and not made by
// its struct-level Y.mergeUpdates. Such a case is counted apart when only the delete set
// differs and every extra deletion of the reference is a format mark of the native document.
const formatCleanupOnly = (ref, nat, bad) => {
  if (bad.some(k => k !== 'ds')) return false
  const a = Y.snapshot(ref).ds.clients
  const b = Y.snapshot(nat).ds.clients
  const deletedIn = (ds, client, clock) => (ds.get(client) || []).some(r => r.clock <= clock && clock < r.clock + r.len)
  for (const [client, ranges] of a) {
    for (const r of ranges) {
      for (let clock = r.clock; clock < r.clock + r.len; clock++) {
        if (deletedIn(b, client, clock)) continue
        const s = (nat.store.clients.get(client) || []).find(x => x.id.clock <= clock && clock < x.id.clock + x.length)
        if (!s || !(s.content instanceof Y.ContentFormat)) return false
      }
    }
  }
  for (const [client, ranges] of b) {
    for (const r of ranges) {
      for (let clock = r.clock; clock < r.clock + r.len; clock++) if (!deletedIn(a, client, clock)) return false
    }
  }
  return true
}

const cases = []
while (cases.length < wantedCases) {
  if (chance(0.03)) cases.push(legacyJsonCase())
  else cases.push(...scenario())
}
cases.length = wantedCases

if (process.env.YJS_DIFF_DUMP_CASE) {
  const c = cases[Number(process.env.YJS_DIFF_DUMP_CASE)]
  console.log(`prior ${c.prior ? (c.prior.v2 ? 'v2' : 'v1') + ' ' + Buffer.from(c.prior.bytes).toString('hex') : 'none'}`)
  console.log(`update ${c.update.v2 ? 'v2' : 'v1'} ${Buffer.from(c.update.bytes).toString('hex')}`)
  process.exit(0)
}

// One tool process folds every case.
const frames = []
const u32 = n => { const b = Buffer.alloc(4); b.writeUInt32LE(n >>> 0); return b }
for (const c of cases) {
  frames.push(c.prior === null ? u32(0xFFFFFFFF) : Buffer.concat([u32(c.prior.bytes.length), Buffer.from(c.prior.bytes)]))
  frames.push(u32(c.update.bytes.length), Buffer.from(c.update.bytes))
}
const run = spawnSync(tool, ['--batch'], { input: Buffer.concat(frames), maxBuffer: 1 << 30 })
if (run.status !== 0) {
  console.error(`yjs_fold --batch exited with ${run.status}: ${run.stderr}`)
  process.exit(1)
}
const out = run.stdout
let off = 0
let passed = 0
let failed = 0
let identical = 0
let withPending = 0
let v2Inputs = 0
let refThrew = 0
let surrogateSplits = 0
let orderDependent = 0
let formatCleanups = 0
let nonIdenticalShown = 0
for (let i = 0; i < cases.length; i++) {
  const c = cases[i]
  const status = out[off]
  const len = out.readUInt32LE(off + 1)
  const body = out.subarray(off + 5, off + 5 + len)
  off += 5 + len
  const fail = (why) => {
    failed++
    if (dumpDir) {
      fs.mkdirSync(dumpDir, { recursive: true })
      if (c.prior) fs.writeFileSync(path.join(dumpDir, `${i}.prior${c.prior.v2 ? '.v2' : ''}`), c.prior.bytes)
      fs.writeFileSync(path.join(dumpDir, `${i}.update${c.update.v2 ? '.v2' : ''}`), c.update.bytes)
    }
    if (failed <= 5) {
      console.error(`case ${i}: ${why}`)
      console.error(`  prior (${c.prior ? (c.prior.v2 ? 'v2' : 'v1') : 'none'}): ${c.prior ? Buffer.from(c.prior.bytes).toString('hex') : ''}`)
      console.error(`  update (${c.update.v2 ? 'v2' : 'v1'}): ${Buffer.from(c.update.bytes).toString('hex')}`)
      console.error(`  native: ${status === 0 ? Buffer.from(body).toString('hex') : body.toString()}`)
    }
  }
  if (status !== 0) {
    fail('native fold failed: ' + body.toString())
    continue
  }
  if (c.prior?.v2 || c.update.v2) v2Inputs++
  const ref = fresh()
  try {
    if (c.prior) apply(ref, c.prior)
    apply(ref, c.update)
  } catch (e) {
    // The reference cannot fold this pair itself; nothing to compare against.
    refThrew++
    continue
  }
  const nat = fresh()
  try {
    Y.applyUpdate(nat, body)
  } catch (e) {
    fail('native result does not load: ' + e.message)
    continue
  }
  const a = state(ref)
  const b = state(nat)
  let bad = diff(a, b)
  if (bad.length === 0 && a.pending && c.rest.length) {
    // Missing dependencies: once everything else arrives, both must still be the same document.
    withPending++
    const all = Y.mergeUpdates(c.rest)
    Y.applyUpdate(ref, all)
    Y.applyUpdate(nat, all)
    bad = diff(state(ref), state(nat)).map(k => 'after completion: ' + k)
  }
  if (bad.length && surrogateSplitOnly(c, ref, nat)) {
    surrogateSplits++
    bad = []
  }
  if (bad.length && formatCleanupOnly(ref, nat, bad)) {
    formatCleanups++
    bad = []
  }
  if (bad.length && pendingOrderOnly(c, ref, nat, body)) {
    orderDependent++
    bad = []
  }
  if (bad.length) {
    fail('differs in ' + bad.join(', '))
    continue
  }
  passed++
  const expected = c.priorV1 === null ? c.updateV1 : Y.mergeUpdates([c.priorV1, c.updateV1])
  if (eqBytes(expected, body)) identical++
  else if (process.env.YJS_DIFF_SHOW_NONIDENTICAL && nonIdenticalShown++ < 3) {
    const show = b => { const d = Y.decodeUpdate(b); return d.structs.map(s => s.constructor.name[0] + `(${s.id.client},${s.id.clock},${s.length})`).join(' ') + ' DS ' + JSON.stringify([...d.ds.clients]) }
    console.error(`case ${i} (${c.prior ? (c.prior.v2 ? 'v2' : 'v1') : 'none'} + ${c.update.v2 ? 'v2' : 'v1'}):\n  P ${c.priorV1 ? show(c.priorV1) : ''}\n  U ${show(c.updateV1)}\n  N ${show(body)}\n  M ${show(expected)}`)
  }
}

if (corpusDir) {
  fs.mkdirSync(corpusDir, { recursive: true })
  // A small corpus: the first 200 cases of at most 4 KiB.
  const small = cases.filter(c => (c.prior?.bytes.length ?? 0) + c.update.bytes.length <= 4096).slice(0, 200)
  for (let i = 0; i < small.length; i++) {
    const c = small[i]
    const e = encoding.createEncoder()
    encoding.writeVarUint(e, c.prior === null ? 0 : c.prior.bytes.length + 1)
    if (c.prior) encoding.writeUint8Array(e, c.prior.bytes)
    encoding.writeUint8Array(e, c.update.bytes)
    fs.writeFileSync(path.join(corpusDir, `gen-${String(i).padStart(4, '0')}`), encoding.toUint8Array(e))
  }
}

console.log(`yjs differential: ${cases.length} cases (${v2Inputs} with version 2 input, ${withPending} with missing dependencies)`)
console.log(`reference split a surrogate pair where its own Y.mergeUpdates keeps it: ${surrogateSplits} cases (counted as passed)`)
console.log(`reference depends on the order of application, native equals the reverse order and Y.mergeUpdates: ${orderDependent} cases (counted as passed)`)
console.log(`reference's text clean-up deleted format marks no update deletes: ${formatCleanups} cases (counted as passed)`)
console.log(`byte-identical to Y.mergeUpdates: ${identical}/${passed} (${(100 * identical / Math.max(passed, 1)).toFixed(1)}%)`)
console.log(`${passed} passed, ${failed} failed`)

// What an update holds beyond a prior state (the tool's --since-batch, the same cases): the
// reference's Y.diffUpdate(update, Y.encodeStateVectorFromUpdate(prior)). Over the prior, the
// native answer must give the document the reference's answer gives; the share of answers
// byte-identical to it is reported.
const since = spawnSync(tool, ['--since-batch'], { input: Buffer.concat(frames), maxBuffer: 1 << 30 })
if (since.status !== 0) {
  console.error(`yjs_fold --since-batch exited with ${since.status}: ${since.stderr}`)
  process.exit(1)
}
let sinceOff = 0
let sincePassed = 0
let sinceFailed = 0
let sinceIdentical = 0
let sinceShown = 0
for (let i = 0; i < cases.length; i++) {
  const c = cases[i]
  const status = since.stdout[sinceOff]
  const len = since.stdout.readUInt32LE(sinceOff + 1)
  const body = since.stdout.subarray(sinceOff + 5, sinceOff + 5 + len)
  sinceOff += 5 + len
  const bad = (why) => {
    if (++sinceFailed <= 5) {
      console.error(`since case ${i}: ${why}`)
      console.error(`  prior: ${c.priorV1 ? Buffer.from(c.priorV1).toString('hex') : 'none'}`)
      console.error(`  update: ${Buffer.from(c.updateV1).toString('hex')}`)
      console.error(`  native: ${status === 0 ? Buffer.from(body).toString('hex') : body.toString()}`)
    }
  }
  if (status !== 0) { bad('native failed: ' + body.toString()); continue }
  let expected, ref
  try {
    expected = c.priorV1 === null ? Y.diffUpdate(c.updateV1, new Uint8Array([0])) : Y.diffUpdate(c.updateV1, Y.encodeStateVectorFromUpdate(c.priorV1))
    ref = fresh()
    if (c.priorV1) Y.applyUpdate(ref, c.priorV1)
    Y.applyUpdate(ref, expected)
  } catch (e) {
    continue
  }
  const nat = fresh()
  try {
    if (c.priorV1) Y.applyUpdate(nat, c.priorV1)
    Y.applyUpdate(nat, body)
  } catch (e) { bad('native answer does not load: ' + e.message); continue }
  const differs = diff(state(ref), state(nat))
  if (differs.length) { bad('differs in ' + differs.join(', ')); continue }
  sincePassed++
  if (eqBytes(expected, body)) sinceIdentical++
  else if (process.env.YJS_DIFF_SHOW_NONIDENTICAL && sinceShown++ < 3) {
    const show = b => { const d = Y.decodeUpdate(b); return d.structs.map(s => s.constructor.name[0] + `(${s.id.client},${s.id.clock},${s.length})`).join(' ') + ' DS ' + JSON.stringify([...d.ds.clients]) }
    console.error(`since case ${i}:\n  P ${c.priorV1 ? show(c.priorV1) : ''}\n  U ${show(c.updateV1)}\n  N ${show(body)}\n  R ${show(expected)}`)
  }
}
console.log(`update since a prior: byte-identical to Y.diffUpdate: ${sinceIdentical}/${sincePassed}; ${sincePassed} passed, ${sinceFailed} failed`)
process.exit(failed === 0 && sinceFailed === 0 ? 0 : 1)
