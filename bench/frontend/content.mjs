// Content out of pages: the Markdown writer on a 5,000-block document against
// prosemirror-markdown's default serializer on the same document, in the same Chromium,
// alternating. The 1 MB web page this file makes (webPage) is pasted by bench/editor.
import { RUNS, freshPage, median, ratio } from './lib.mjs';

/** A web page of about `bytes`: headings, styled paragraphs with links, lists, tables, pictures, scripts. */
export function webPage(bytes = 1 << 20) {
  const parts = ['<html><head><style>.x{color:red}</style><script>window.__pwned = 1</script></head><body>'];
  let size = parts[0].length;
  for (let i = 0; size < bytes; i++) {
    let s;
    switch (i % 6) {
      case 0:
        s = `<h2 class="title" id="s${i}">Section ${i} <a href="#s${i}">¶</a></h2>`;
        break;
      case 1:
        s = `<p style="margin:0 0 1em" data-track="${i}">Paragraph ${i} with <b>bold</b>, <i>italic</i> and <a href="https://example.org/${i}" onclick="x()">a link</a>; <span class="x">styled words</span> and <code>code ${i}</code> follow, then more text to read through.</p>`;
        break;
      case 2:
        s = `<ul class="list"><li>first item ${i}</li><li>second <em>item</em></li><li>third item with <a href="javascript:alert(1)">a bad link</a></li></ul>`;
        break;
      case 3:
        s = `<div class="card"><img src="https://example.org/pic${i}.png" alt="picture ${i}" width="300"><p>Caption for picture ${i}, with <strong>emphasis</strong>.</p></div>`;
        break;
      case 4:
        s = `<table><thead><tr><th>name</th><th>value</th></tr></thead><tbody><tr><td>row ${i}</td><td>${i * 3}</td></tr><tr><td>other</td><td>${i * 7}</td></tr></tbody></table>`;
        break;
      default:
        s = `<blockquote><p>Quoted ${i}: something said once and kept.</p></blockquote><script>window.__pwned = ${i}</script><iframe src="https://example.org/ad"></iframe>`;
    }
    parts.push(s);
    size += s.length;
  }
  parts.push('</body></html>');
  return parts.join('');
}

const para = (text, marks) => ({ type: 'paragraph', content: [{ type: 'text', text }, { type: 'text', text: ' marked', marks }, { type: 'text', text: ' and plain again.' }] });

/**
 * The same 5,000-block document in the front end's schema and in prosemirror-markdown's:
 * paragraphs with marks, headings, quotes, lists, code blocks and rules.
 */
export function markdownDocs(n = 5000) {
  const own = [];
  const pm = [];
  for (let i = 0; i < n; i++) {
    switch (i % 8) {
      case 0:
        own.push({ type: 'heading', attrs: { level: 2 }, content: [{ type: 'text', text: `Heading ${i}` }] });
        pm.push({ type: 'heading', attrs: { level: 2 }, content: [{ type: 'text', text: `Heading ${i}` }] });
        break;
      case 1:
        own.push(para(`Block ${i} with *stars*, [brackets] and a_b`, [{ type: 'bold' }]));
        pm.push(para(`Block ${i} with *stars*, [brackets] and a_b`, [{ type: 'strong' }]));
        break;
      case 2:
        own.push(para(`Block ${i}: a link follows`, [{ type: 'link', attrs: { href: `https://example.org/${i}` } }]));
        pm.push(para(`Block ${i}: a link follows`, [{ type: 'link', attrs: { href: `https://example.org/${i}`, title: null } }]));
        break;
      case 3: {
        const items = ['first', 'second', 'third'].map((t) => ({ type: 'listItem', attrs: { marker: 'bullet' }, content: [{ type: 'paragraph', content: [{ type: 'text', text: `${t} ${i}` }] }] }));
        own.push({ type: 'list', content: items });
        pm.push({ type: 'bullet_list', content: items.map((it) => ({ type: 'list_item', content: it.content })) });
        break;
      }
      case 4:
        own.push({ type: 'blockquote', content: [{ type: 'paragraph', content: [{ type: 'text', text: `Quoted ${i}, kept.` }] }] });
        pm.push({ type: 'blockquote', content: [{ type: 'paragraph', content: [{ type: 'text', text: `Quoted ${i}, kept.` }] }] });
        break;
      case 5:
        own.push({ type: 'codeBlock', attrs: { language: 'js' }, content: [{ type: 'text', text: `const x${i} = ${i};\nconsole.log(x${i});` }] });
        pm.push({ type: 'code_block', attrs: { params: 'js' }, content: [{ type: 'text', text: `const x${i} = ${i};\nconsole.log(x${i});` }] });
        break;
      case 6:
        own.push(para(`Block ${i} - with \`ticks\` and code`, [{ type: 'code' }]));
        pm.push(para(`Block ${i} - with \`ticks\` and code`, [{ type: 'code' }]));
        break;
      default:
        own.push(para(`Block ${i} in italics`, [{ type: 'italic' }]));
        pm.push(para(`Block ${i} in italics`, [{ type: 'em' }]));
    }
  }
  return { own: { type: 'doc', content: own }, pm: { type: 'doc', content: pm } };
}

export async function content(browser, app, bare) {
  const { own, pm } = markdownDocs();
  const lab = await freshPage(browser);
  try {
    await lab.page.goto(`${bare.url}/lab.html`);
    await lab.page.waitForFunction(() => window.__labReady === true);
    // the 1 MB web page paste is measured by bench/editor, beside the bare starter kit with
    // DOMPurify doing the same paste
    const mine = [];
    const theirs = [];
    for (let i = 0; i <= RUNS; i++) {
      const a = await lab.page.evaluate((d) => window.__lab.pmMarkdown(d).ms, pm);
      const b = await lab.page.evaluate((d) => window.__lab.ownMarkdown(d).ms, own);
      if (i === 0) continue; // warm-up
      theirs.push(a);
      mine.push(b);
    }
    console.log(`Markdown of a ${own.content.length}-block document; median of ${RUNS}`);
    ratio('Markdown write, 5,000 blocks', median(mine), median(theirs), 1.5);
  } finally {
    await lab.close();
  }
}
