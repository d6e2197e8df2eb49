// An editor's saves of one living document, made and read by the yjs reference library.
//
//   node editor_states.mjs make SEED COUNT BYTES -> one line per save: the base64 version 1 state
//                                                   of the whole document (as the editor sends it)
//   node editor_states.mjs show                  <- per stdin line, base64 updates joined by ","
//                                                -> per line, the document they make together
//
// "make" fills a "prosemirror" XML fragment with paragraphs of about BYTES in all, then makes
// COUNT small edits (a word typed or a few characters deleted somewhere, now and then a paragraph
// added or removed), each followed by a save of the whole state. "show" loads the updates of a
// line into a fresh document, in the order given, and prints its XML.
import { createRequire } from 'node:module'
import * as path from 'node:path'
import { fileURLToPath } from 'node:url'
import { seededRandom, seedCryptoRandom } from './seeded.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))
const requireYjs = createRequire(path.join(here, 'package.json'))

const [mode, seedArg, countArg, bytesArg] = process.argv.slice(2)
const { int } = seededRandom(Number(seedArg || 1))
seedCryptoRandom(int)
console.log = console.warn = () => {}
const Y = requireYjs('yjs')

const WORDS = ['morning ', 'pages ', 'é', '中文', '😀', 'draft ', 'note ', 'q"x" ', 'harbour ', 'tide ']
const word = () => WORDS[int(WORDS.length)]

function paragraph(text) {
  const p = new Y.XmlElement('paragraph')
  const t = new Y.XmlText()
  t.insert(0, text)
  p.insert(0, [t])
  return p
}

if (mode === 'make') {
  const count = Number(countArg || 20)
  const bytes = Number(bytesArg || 20000)
  const doc = new Y.Doc()
  const frag = doc.getXmlFragment('prosemirror')
  doc.transact(() => {
    for (let size = 0; size < bytes;) {
      let text = ''
      while (text.length < 300) text += word()
      frag.insert(frag.length, [paragraph(text)])
      size += text.length
    }
  })
  const out = []
  for (let i = 0; i < count; i++) {
    doc.transact(() => {
      const r = int(10)
      if (r === 0) frag.insert(int(frag.length + 1), [paragraph(word() + word())])
      else if (r === 1 && frag.length > 1) frag.delete(int(frag.length), 1)
      else {
        const t = frag.get(int(frag.length)).get(0)
        if (r < 4 && t.length > 4) t.delete(int(t.length - 3), 1 + int(3))
        else t.insert(int(t.length + 1), word(), int(4) === 0 ? { bold: true } : {})
      }
    })
    out.push(Buffer.from(Y.encodeStateAsUpdate(doc)).toString('base64'))
  }
  process.stdout.write(out.join('\n') + '\n')
} else if (mode === 'show') {
  const input = await new Promise(resolve => {
    let s = ''
    process.stdin.on('data', d => { s += d })
    process.stdin.on('end', () => resolve(s))
  })
  const lines = []
  for (const line of input.split('\n')) {
    if (!line) continue
    const doc = new Y.Doc()
    const frag = doc.getXmlFragment('prosemirror')
    for (const u of line.split(',')) if (u) Y.applyUpdate(doc, Buffer.from(u, 'base64'))
    lines.push(JSON.stringify(frag.toString()))
  }
  process.stdout.write(lines.join('\n') + '\n')
} else {
  console.error('usage: node editor_states.mjs make SEED COUNT BYTES | show')
  process.exit(2)
}
