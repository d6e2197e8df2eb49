// Yjs traffic for the merge convergence test, made and read by the yjs reference library.
//
//   node yjs_stream.mjs make SEED COUNT   -> one line per update: "<writer 0|1> <base64 v1 update>"
//   node yjs_stream.mjs show              <- per stdin line, base64 updates joined by "," (or "-")
//                                         -> per line, the document they make together as JSON
//
// "make" lets two writers edit one "prosemirror" XML fragment (paragraphs with formatted text,
// insertions and deletions at random places). Each update is what one writer's editor would send
// after one transaction: the delta since its previous send. The writers exchange their updates
// only now and then, so many edits are concurrent and later updates depend on ones a receiver may
// not hold yet. "show" loads each state into a fresh document, so states written by different
// fold orders can be compared as documents rather than as bytes.
import { createRequire } from 'node:module'
import * as path from 'node:path'
import { fileURLToPath } from 'node:url'
import { seededRandom, seedCryptoRandom } from '../../src/sync/yjs/node/seeded.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))
// The yjs package installed for the Yjs engine's differential checks.
const requireYjs = createRequire(path.join(here, '../../src/sync/yjs/node/package.json'))

const [mode, seedArg, countArg] = process.argv.slice(2)
const { int } = seededRandom(Number(seedArg || 1))
// Client ids and guids from the seeded generator: the same seed gives the same traffic.
seedCryptoRandom(int)
// The library's console warnings (a client id seen twice when "show" loads several updates) must
// not mix with the answer on stdout.
console.log = console.warn = () => {}
const Y = requireYjs('yjs')

const WORDS = ['morning', 'pages', 'é', '中文', '😀', 'draft ', 'note', ' ', 'line\n', 'q"x"']
const word = () => WORDS[int(WORDS.length)]

function edit(doc) {
  const frag = doc.getXmlFragment('prosemirror')
  doc.transact(() => {
    const n = frag.length
    const r = int(10)
    if (n === 0 || r < 3) {
      const p = new Y.XmlElement('paragraph')
      const t = new Y.XmlText()
      t.insert(0, word() + word())
      p.insert(0, [t])
      frag.insert(int(n + 1), [p])
    } else if (r < 8) {
      const p = frag.get(int(n))
      const t = p.get(0)
      if (t instanceof Y.XmlText) {
        const len = t.length
        if (len > 2 && int(3) === 0) t.delete(int(len - 1), 1 + int(2))
        else t.insert(int(len + 1), word(), int(4) === 0 ? { bold: true } : {})
      }
    } else {
      frag.delete(int(n), 1)
    }
  })
}

if (mode === 'make') {
  const count = Number(countArg || 40)
  const docs = [new Y.Doc(), new Y.Doc()]
  const sent = docs.map(d => Y.encodeStateVector(d))
  const out = []
  for (let i = 0; i < count; i++) {
    if (int(4) === 0) {
      // the writers see each other's state, as after a sync
      const a = Y.encodeStateAsUpdate(docs[0])
      const b = Y.encodeStateAsUpdate(docs[1])
      Y.applyUpdate(docs[1], a)
      Y.applyUpdate(docs[0], b)
    }
    const w = int(2)
    edit(docs[w])
    const delta = Y.encodeStateAsUpdate(docs[w], sent[w])
    sent[w] = Y.encodeStateVector(docs[w])
    out.push(`${w} ${Buffer.from(delta).toString('base64')}`)
  }
  process.stdout.write(out.join('\n') + '\n')
} else if (mode === 'show') {
  const input = await new Promise(resolve => {
    let s = ''
    process.stdin.on('data', c => { s += c })
    process.stdin.on('end', () => resolve(s))
  })
  const lines = input.split('\n').filter(l => l.length > 0)
  const out = lines.map(l => {
    if (l === '-') return '-'
    const doc = new Y.Doc()
    for (const u of l.split(',')) Y.applyUpdate(doc, Buffer.from(u, 'base64'))
    return JSON.stringify(doc.getXmlFragment('prosemirror').toJSON())
  })
  process.stdout.write(out.join('\n') + '\n')
} else {
  console.error('usage: node yjs_stream.mjs make SEED COUNT | show')
  process.exit(2)
}
