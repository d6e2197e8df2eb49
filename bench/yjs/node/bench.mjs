// Inputs and reference timings for bench_yjs.
//
//   node bench.mjs generate DIR   writes the inputs: small.prior/small.update (a page of about
//                                 2 KB), large.prior/large.update (a living document of about
//                                 2 MB from a long editing trace), replay.NNNN (1000 successive
//                                 updates of one editing session)
//   node bench.mjs time DIR       folds the same bytes with yjs (Y.mergeUpdates, and the document
//                                 route: fresh Y.Doc, apply both, encode) and with ywasm (fresh
//                                 YDoc, apply both, encode) and prints one line per input:
//                                 "<input> <yjs merge µs> <yjs doc µs> <ywasm µs>"
import * as fs from 'node:fs'
import * as path from 'node:path'
import * as Y from 'yjs'
import * as ywasm from 'ywasm'
import { seededRandom } from '../../../backend/src/sync/yjs/node/seeded.mjs'

const [mode, dir] = process.argv.slice(2)

const { int } = seededRandom(7)
const pick = a => a[int(a.length)]
const WORDS = ['the ', 'morning ', 'notes ', 'about ', 'writing ', 'every ', 'day, ', 'quietly ', 'é ', '— ', '😀 ']
const words = n => { let s = ''; for (let i = 0; i < n; i++) s += pick(WORDS); return s }
const MARKS = [{ bold: true }, { italic: true }, { link: { href: 'https://example.org/x' } }]

const paragraph = () => {
  const p = new Y.XmlElement(pick(['paragraph', 'paragraph', 'heading', 'blockquote']))
  const t = new Y.XmlText()
  t.insert(0, words(3 + int(8)))
  p.insert(0, [t])
  return p
}
// One edit of the kind a person makes while writing: mostly typing a few characters at a place,
// sometimes deleting, formatting or starting a paragraph.
const edit = doc => {
  const frag = doc.getXmlFragment('prosemirror')
  const r = int(20)
  if (frag.length === 0 || r === 0) {
    frag.insert(int(frag.length + 1), [paragraph()])
    return
  }
  const t = frag.get(int(frag.length)).get(0)
  const len = t.length
  if (r <= 13) t.insert(int(len + 1), words(1 + int(2)))
  else if (r <= 17 && len > 0) { const i = int(len); t.delete(i, 1 + int(Math.min(6, len - i))) }
  else if (len > 0) { const i = int(len); t.format(i, 1 + int(Math.min(10, len - i)), pick(MARKS)) }
}

const write = (name, bytes) => fs.writeFileSync(path.join(dir, name), bytes)

if (mode === 'generate') {
  fs.mkdirSync(dir, { recursive: true })
  // Three devices kept in step: every transaction's update reaches the other two.
  const docs = [1, 2, 3].map(id => { const d = new Y.Doc(); d.clientID = 1000 + id; return d })
  let last = null
  docs.forEach(d => d.on('update', (u, origin) => {
    if (origin === 'remote') return
    last = u
    docs.forEach(o => { if (o !== d) Y.applyUpdate(o, u, 'remote') })
  }))
  const editOn = d => d.transact(() => edit(d))
  // Small page: a few paragraphs written in one sitting, then one more edit from another device.
  while (Y.encodeStateAsUpdate(docs[0]).length < 2000) editOn(docs[0])
  write('small.prior', Y.encodeStateAsUpdate(docs[0]))
  editOn(docs[1])
  write('small.update', last)

  // Replay: 1000 successive updates of one session, as the sync worker receives them.
  const session = new Y.Doc()
  session.clientID = 77
  const updates = []
  session.on('update', u => updates.push(u))
  while (updates.length < 1000) session.transact(() => edit(session))
  updates.slice(0, 1000).forEach((u, i) => write(`replay.${String(i).padStart(4, '0')}`, u))

  // Large living document: a long trace from the three devices.
  for (let step = 0; ; step++) {
    for (let k = 0; k < 500; k++) editOn(docs[int(3)])
    if (Y.encodeStateAsUpdate(docs[0]).length >= 2_000_000) break
  }
  write('large.prior', Y.encodeStateAsUpdate(docs[0]))
  editOn(docs[2])
  write('large.update', last)
} else if (mode === 'time') {
  const read = name => new Uint8Array(fs.readFileSync(path.join(dir, name)))
  const foldYjsMerge = (prior, update) => prior ? Y.mergeUpdates([prior, update]) : update
  const foldYjsDoc = (prior, update) => {
    const d = new Y.Doc()
    if (prior) Y.applyUpdate(d, prior)
    Y.applyUpdate(d, update)
    return Y.encodeStateAsUpdate(d)
  }
  const foldYwasm = (prior, update) => {
    const d = new ywasm.YDoc({})
    if (prior) ywasm.applyUpdate(d, prior, null)
    ywasm.applyUpdate(d, update, null)
    const out = ywasm.encodeStateAsUpdate(d)
    d.free()
    return out
  }
  // Median time of one run of work() in microseconds, repeating for at least minMs.
  const measure = (work, minMs) => {
    for (let i = 0; i < 3; i++) work()
    const times = []
    const start = performance.now()
    while (times.length < 5 || performance.now() - start < minMs) {
      const t0 = performance.now()
      work()
      times.push((performance.now() - t0) * 1000)
    }
    times.sort((a, b) => a - b)
    return times[times.length >> 1]
  }
  const replay = fs.readdirSync(dir).filter(f => f.startsWith('replay.')).sort().map(read)
  const inputs = {
    small: () => [read('small.prior'), read('small.update')],
    large: () => [read('large.prior'), read('large.update')]
  }
  for (const [name, get] of Object.entries(inputs)) {
    const [p, u] = get()
    const ms = name === 'large' ? 3000 : 1000
    console.log(`${name} ${measure(() => foldYjsMerge(p, u), ms).toFixed(1)} ${measure(() => foldYjsDoc(p, u), ms).toFixed(1)} ${measure(() => foldYwasm(p, u), ms).toFixed(1)}`)
  }
  const run = fold => () => { let s = null; for (const u of replay) s = fold(s, u); return s }
  console.log(`replay ${measure(run(foldYjsMerge), 2000).toFixed(1)} ${measure(run(foldYjsDoc), 2000).toFixed(1)} ${measure(run(foldYwasm), 2000).toFixed(1)}`)
} else {
  console.error('usage: node bench.mjs generate DIR | time DIR')
  process.exit(2)
}
