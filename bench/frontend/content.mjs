// Content in and out of pages: a 1 MB web page pasted into the page editor (filtered and
// inserted) against DOMPurify alone on the same HTML (each side the first call in a fresh tab), and the Markdown writer on a 5,000-block
// document against prosemirror-markdown's default serializer on the same document; both in the
// same Chromium, alternating.
import { RUNS, WAIT_MS, bounded, figure, freshPage, median, ratio } from './lib.mjs';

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

const EDITOR = '.tiptap-editor[contenteditable="true"]';

/** Pastes `html` into the page editor and answers the ms until the editor shows it and a frame is drawn. */
async function pasteOwn(browser, app, html) {
  const s = await freshPage(browser, { init: [[() => (window.__mockSeed = (call) => call('mark_onboarding_complete')), null]] });
  try {
    await s.page.goto(app.url);
    await s.page.locator(EDITOR).click();
    // the paste runs on the page's main thread: the bound is kept from here, and the tab is closed
    const r = await bounded(s.page.evaluate(async (text) => {
      const ed = document.querySelector('.tiptap-editor[contenteditable="true"]');
      const dt = new DataTransfer();
      dt.setData('text/html', text);
      dt.setData('text/plain', 'plain');
      const before = ed.childElementCount;
      const t0 = performance.now();
      ed.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
      const t1 = await window.__when(() => ed.childElementCount > before + 1000);
      return { ms: t1 - t0, blocks: ed.childElementCount, pwned: window.__pwned ?? null, remote: !!ed.querySelector('img[src^="http"]') };
    }, html), WAIT_MS, 'the paste');
    if (r.pwned !== null || r.remote) throw new Error('the pasted page ran a script or kept a remote picture');
    return r;
  } finally {
    await s.close();
  }
}

export async function content(browser, app, bare) {
  const html = webPage();
  const { own, pm } = markdownDocs();
  const lab = await freshPage(browser);
  try {
    await lab.page.goto(`${bare.url}/lab.html`);
    await lab.page.waitForFunction(() => window.__labReady === true);
    // Each measured paste is the first in a fresh tab, so the baseline is DOMPurify's first call
    // in a fresh tab too: a warm call in a page that has sanitized the same page before is
    // 1.5-2x faster than a cold one, and would not be the same work.
    const purify = async () => {
      const s = await freshPage(browser);
      try {
        await s.page.goto(`${bare.url}/lab.html`);
        await s.page.waitForFunction(() => window.__labReady === true);
        return await s.page.evaluate((h) => window.__lab.purify(h).ms, html);
      } finally {
        await s.close();
      }
    };

    const pasted = [];
    const base = [];
    let blocks = 0;
    try {
      await pasteOwn(browser, app, html); // warm-up
      await purify();
      for (let i = 0; i < RUNS; i++) {
        base.push(await purify());
        const r = await pasteOwn(browser, app, html);
        pasted.push(r.ms);
        blocks = r.blocks;
      }
      const warm = [];
      for (let i = 0; i < RUNS; i++) warm.push(await lab.page.evaluate((h) => window.__lab.purify(h).ms, html));
      console.log(`a ${(html.length / 1024).toFixed(0)} KB web page pasted: ${blocks} blocks in the editor; median of ${RUNS}, each the first in a fresh tab (DOMPurify called again in one tab: ${median(warm).toFixed(1)} ms)`);
      ratio('sanitize and insert of 1 MB HTML', median(pasted), median(base), 2);
    } catch (e) {
      if (!/no answer within/.test(String(e))) throw e;
      console.log(`  the paste of a ${(html.length / 1024).toFixed(0)} KB web page did not finish within ${WAIT_MS} ms; DOMPurify alone: ${(await purify()).toFixed(1)} ms`);
      figure('sanitize and insert of 1 MB HTML ratio', Infinity, { max: 2 });
    }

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
