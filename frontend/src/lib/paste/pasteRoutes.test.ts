import { afterEach, describe, expect, it, vi } from 'vitest';
import { Editor } from '@tiptap/core';
import { Slice } from '@tiptap/pm/model';
import { editorExtensions } from '../editor/extensions';
import { looksLikeMarkdown, pasteMarkdown, stripSlicePins } from './pastePlugin';
import { droppedPaths, imageName, isImage } from '../editor/attachments';
import { DEFER_FROM_BLOCKS, KEEP_AT_ENDS, QUIET_MS, SLICE, deferredBlocks } from './pasteDefer';
import { heldBlocks } from './pasteHold';

function mount(content: object) {
  const element = document.createElement('div');
  document.body.append(element);
  return new Editor({ element, extensions: editorExtensions({ getPageId: () => 'pg', placeholder: '' }), content });
}

// A paste as the page's clipboard event hands it over.
const pasteEvent = (editor: Editor, flavours: Record<string, string>) => {
  const data = new DataTransfer();
  for (const [type, value] of Object.entries(flavours)) data.setData(type, value);
  const event = new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true });
  editor.view.dom.dispatchEvent(event);
  return event;
};

describe('paste routes', () => {
  it.each([
    ['one bold span', 'just **one** sign', false],
    ['a heading and a bullet', '# title\n- item', true],
    ['two ordered lines', '1. a\n2. b', true],
    ['a task line', '- [x] done', true],
    ['a fence', 'text\n```\ncode', true],
    ['prose', 'a line\nanother - line', false],
  ])('looksLikeMarkdown: %s', (_n, text, want) => {
    expect(looksLikeMarkdown(text)).toBe(want);
  });

  it('pastes Markdown as blocks without ids or pin membership, keeping pin references', () => {
    const editor = mount({ type: 'doc', content: [{ type: 'paragraph' }] });
    const md = '<!-- velbrin block id=x1 kind=decision state=superseded pin=pinA -->\n### Considered\na\n\n### Chose\nb\n\n### Because\nc\n\n1. one\n2. two\n\nsee [[pin:pinB|soil]]';
    expect(pasteMarkdown(editor, md)).toBe(true);
    const json = editor.getJSON();
    const decision = json.content!.find((n) => n.type === 'decisionBlock')!;
    expect(decision.attrs).toMatchObject({ blockState: 'superseded', pinId: null });
    expect(decision.attrs!.blockId).not.toBe('x1');
    const list = json.content!.find((n) => n.type === 'list')!;
    expect(list.content!.map((i) => (i as { attrs: { marker: string } }).attrs.marker)).toEqual(['ordered', 'ordered']);
    expect(JSON.stringify(json)).toContain('"pinId":"pinB"');
    expect(pasteMarkdown(editor, '![x](../images/%E0%A4%A)')).toBe(false);
    editor.destroy();
  });

  it('takes pin membership off every pasted node but a pin reference', () => {
    const editor = mount({
      type: 'doc',
      content: [
        { type: 'paragraph', attrs: { pinId: 'p1' }, content: [{ type: 'text', text: 'a' }, { type: 'pinRef', attrs: { pinId: 'p2', labelSnapshot: 'x' } }] },
        { type: 'blockquote', attrs: { pinId: 'p3' }, content: [{ type: 'paragraph', attrs: { pinId: 'p4' }, content: [{ type: 'text', text: 'b' }] }] },
      ],
    });
    const slice = new Slice(editor.state.doc.content, 0, 0);
    const pins: string[] = [];
    stripSlicePins(slice).content.descendants((n) => void (n.attrs.pinId && pins.push(`${n.type.name}:${n.attrs.pinId}`)));
    expect(pins).toEqual(['pinRef:p2']);
    editor.destroy();
  });

  it('pasted HTML lands filtered, and an address pasted over a selection still links it', () => {
    const editor = mount({ type: 'doc', content: [{ type: 'paragraph', content: [{ type: 'text', text: 'see here' }] }] });
    editor.commands.setTextSelection(editor.state.doc.content.size - 1);
    const html = '<p>one <b>bold</b> <a href="javascript:alert(1)">bad</a></p><script>window.__pwned = 1</script><p>two</p>';
    expect(pasteEvent(editor, { 'text/html': html, 'text/plain': 'one bold bad two' }).defaultPrevented).toBe(true);
    expect(editor.getText({ blockSeparator: '|' })).toBe('see here|one bold bad|two');
    expect(JSON.stringify(editor.getJSON())).not.toMatch(/javascript|pwned/);
    expect(editor.getJSON().content!.flatMap((n) => n.content ?? []).some((t) => t.marks?.some((m) => m.type === 'bold'))).toBe(true);

    editor.commands.setTextSelection({ from: 5, to: 9 });
    pasteEvent(editor, { 'text/html': '<a href="https://example.org/x">https://example.org/x</a>', 'text/plain': 'https://example.org/x' });
    const linked: [string, unknown][] = [];
    editor.state.doc.firstChild!.forEach((t) => {
      const link = t.marks.find((m) => m.type.name === 'link');
      if (link) linked.push([t.text ?? '', link.attrs.href]);
    });
    expect(linked).toEqual([['here', 'https://example.org/x']]);
    editor.destroy();
  });

  it('pasted HTML lands in one step: its blocks with ids of their own, the trailing paragraph after a container', () => {
    const editor = mount({ type: 'doc', content: [{ type: 'paragraph', attrs: { blockId: 'keep' }, content: [{ type: 'text', text: 'x' }] }] });
    editor.commands.setTextSelection(2);
    const appended: number[] = [];
    editor.on('transaction', ({ appendedTransactions }) => appended.push(appendedTransactions.length));
    const html = '<h2>t</h2><ul><li>a</li><li><p>b</p></li></ul><table><tr><td>1</td><td><p>2</p></td></tr></table><p>p</p><blockquote><p>q</p></blockquote>';
    pasteEvent(editor, { 'text/html': html, 'text/plain': 't a b 1 2 p q' });
    const ids: string[] = [];
    editor.state.doc.descendants((n) => void ('blockId' in n.attrs && ids.push(n.attrs.blockId)));
    expect(ids).toHaveLength(12);
    expect(ids[0]).toBe('keep');
    expect(new Set(ids.filter(Boolean)).size).toBe(ids.length);
    expect(editor.state.doc.lastChild!.toJSON()).toEqual({ type: 'paragraph', attrs: { blockId: ids[11], pinId: null } });
    expect(editor.state.selection.$head.parent.textContent).toBe('q');
    expect(appended).toEqual([0]);
    editor.destroy();
  });

  it('reads only file addresses from a uri list', () => {
    expect(droppedPaths('# comment\r\nfile:///home/u/a%20b.txt\nhttps://e.x/y\n\nFILE:///tmp/c.png\nfile://%zz\nfile:///home/u/a%20b.txt')).toEqual(['/home/u/a b.txt', '/tmp/c.png']);
  });

  it.each([
    ['', 'image/png', true, 'pasted image.png'],
    ['shot', 'image/jpeg', true, 'shot.jpg'],
    ['a.GIF', '', true, 'a.GIF'],
    ['pic.bmp', 'image/bmp', false, 'pic.bmp'],
    ['.png', '', false, '.png'],
    ['notes.txt', 'text/plain', false, 'notes.txt'],
  ])('names and recognises %j (%s)', (name, type, image, stored) => {
    expect(isImage(name, type)).toBe(image);
    expect(imageName(name, type)).toBe(stored);
  });

  describe('a paste the page cannot see, in the desktop shell', () => {
    const asked: string[] = [];
    afterEach(() => {
      delete (globalThis as { webkit?: unknown }).webkit;
      asked.length = 0;
    });

    // The webview pastes the text it held back from the event into the focused element, once the
    // event is over; `heldBack` plays that part.
    const heldBack = (text: string) => {
      const area = document.activeElement as HTMLTextAreaElement;
      expect(area.localName).toBe('textarea');
      area.value = text;
    };
    const settle = () => new Promise((r) => setTimeout(r, 60));

    it('asks the system clipboard for its picture once per paste, and the text held back takes the plain-text routes', async () => {
      (globalThis as { webkit?: unknown }).webkit = {
        messageHandlers: {
          velbrin: {
            postMessage: async (text: string) => {
              const m = JSON.parse(text);
              asked.push(m.op ?? m.cmd ?? m.kind);
              return { ok: true, value: null };
            },
          },
        },
      };
      const editor = mount({ type: 'doc', content: [{ type: 'paragraph' }] });
      editor.commands.focus('end');
      // the webview's own paste must run: nothing is prevented
      expect(pasteEvent(editor, {}).defaultPrevented).toBe(false);
      heldBack('1. first\n2. second');
      await settle();
      expect(asked).toEqual(['readImage']);
      const list = editor.getJSON().content!.find((n) => n.type === 'list');
      expect(list?.content!.map((i) => [(i as { attrs: { marker: string } }).attrs.marker, editor.schema.nodeFromJSON(i).textContent])).toEqual([
        ['ordered', 'first'],
        ['ordered', 'second'],
      ]);
      expect(document.querySelector('textarea')).toBeNull();
      expect(editor.view.hasFocus()).toBe(true);

      // prose stays text, markup in it too; a clipboard with no text adds nothing
      pasteEvent(editor, {});
      heldBack('plain <b>words</b>\n  indented');
      await settle();
      pasteEvent(editor, {});
      await settle();
      expect(asked).toEqual(['readImage', 'readImage', 'readImage']);
      // (the first line joins the list item the cursor is in, as any plain paste does)
      expect(editor.getText({ blockSeparator: '|' })).toContain('secondplain <b>words</b>|  indented');
      expect(JSON.stringify(editor.getJSON())).not.toContain('"bold"');
      editor.destroy();
    });
  });
});

describe('a large paste draws its far blocks later', () => {
  const lines = (n: number, tag: (i: number) => string) => Array.from({ length: n }, (_, i) => tag(i));
  /** The editor's children the deferral's style rule picks, by index. */
  const covered = (editor: Editor) => {
    const key = editor.view.dom.dataset.pasteDefer;
    if (!key) return [];
    const rule = [...document.styleSheets].flatMap((s) => [...s.cssRules]).find((r) => r instanceof CSSStyleRule && r.selectorText.includes(`"${key}"`)) as CSSStyleRule | undefined;
    expect(rule?.style.getPropertyValue('content-visibility')).toBe('auto');
    return [...editor.view.dom.children].flatMap((el, i) => (el.matches(rule!.selectorText) ? [i] : []));
  };

  afterEach(() => vi.useRealTimers());

  it.each([
    ['HTML', (n: number) => ({ 'text/html': lines(n, (i) => `<p>pasted ${i}</p>`).join(''), 'text/plain': 'x' })],
    ['plain text', (n: number) => ({ 'text/plain': lines(n, (i) => `pasted ${i}`).join('\n\n') })],
    ['Markdown', (n: number) => ({ 'text/markdown': lines(n, (i) => `## pasted ${i}\n\npara ${i}`).join('\n\n') })],
  ])('%s: all but the blocks at the ends of the paste, handed back in slices, the document untouched', (_n, flavours) => {
    vi.useFakeTimers();
    const editor = mount({ type: 'doc', content: [{ type: 'paragraph', content: [{ type: 'text', text: 'before' }] }, { type: 'paragraph' }] });
    editor.commands.setTextSelection(editor.state.doc.content.size - 1);
    pasteEvent(editor, flavours(DEFER_FROM_BLOCKS + 200));
    const doc = JSON.stringify(editor.getJSON());
    const kids = editor.view.dom.children.length;
    const owner = editor.view.dom.dataset.pasteDefer!.split('-')[0];
    // the paste's blocks: all but the page's first paragraph and a trailing empty one
    const end = kids - (editor.state.doc.lastChild!.content.size === 0 ? 1 : 0);
    const pasted = end - 1;
    const got = covered(editor);
    expect(pasted).toBeGreaterThanOrEqual(DEFER_FROM_BLOCKS);
    // one run, the paste's first and last blocks (partly merged into the paragraphs either side) aside
    expect(got).toEqual(Array.from({ length: got.length }, (_, i) => got[0] + i));
    expect(got[0] - 1).toBeGreaterThanOrEqual(KEEP_AT_ENDS);
    expect(got[0] - 1).toBeLessThanOrEqual(KEEP_AT_ENDS + 1);
    expect(end - (got.at(-1)! + 1)).toBeGreaterThanOrEqual(KEEP_AT_ENDS);
    expect(got.length).toBeGreaterThanOrEqual(pasted - 2 * KEEP_AT_ENDS - 2);
    // nothing is handed back while keys keep coming; then each slice hands the blocks nearest
    // the caret (the paste's end) back first
    for (let k = 0; k < 6; k++) {
      window.dispatchEvent(new KeyboardEvent('keydown', { key: 'a' }));
      vi.advanceTimersByTime(500);
    }
    expect(covered(editor)).toEqual(got);
    vi.advanceTimersByTime(QUIET_MS - 500 + 1);
    expect(covered(editor)).toEqual(got.slice(0, got.length - SLICE));
    vi.advanceTimersByTime(60000);
    expect(editor.view.dom.dataset.pasteDefer).toBeUndefined();
    expect([...document.styleSheets].flatMap((s) => [...s.cssRules]).some((r) => r.cssText.includes(`"${owner}-`))).toBe(false);
    expect(editor.view.dom.children.length).toBe(kids);
    expect(JSON.stringify(editor.getJSON())).toBe(doc);
    editor.destroy();
  });

  it('leaves a smaller paste, one holding other blocks than text blocks, and any other change alone', () => {
    const editor = mount({ type: 'doc', content: [{ type: 'paragraph' }] });
    pasteEvent(editor, { 'text/html': lines(DEFER_FROM_BLOCKS - 1, (i) => `<p>p ${i}</p>`).join(''), 'text/plain': 'x' });
    expect(editor.view.dom.dataset.pasteDefer).toBeUndefined();
    pasteEvent(editor, { 'text/html': lines(DEFER_FROM_BLOCKS + 100, (i) => (i === 300 ? '<ul><li>a list</li></ul>' : `<p>p ${i}</p>`)).join(''), 'text/plain': 'x' });
    expect(editor.state.doc.childCount).toBeGreaterThan(2 * DEFER_FROM_BLOCKS);
    expect(editor.view.dom.dataset.pasteDefer).toBeUndefined();
    editor.commands.insertContent(lines(DEFER_FROM_BLOCKS + 10, (i) => `<p>typed ${i}</p>`).join(''));
    expect(editor.view.dom.dataset.pasteDefer).toBeUndefined();
    editor.destroy();
  });

  it('ends with the pasted run: an edit inside it keeps the deferral, another document in its place ends it', () => {
    const editor = mount({ type: 'doc', content: [{ type: 'paragraph' }] });
    pasteEvent(editor, { 'text/html': lines(DEFER_FROM_BLOCKS + 100, (i) => `<p>p ${i}</p>`).join(''), 'text/plain': 'x' });
    const key = editor.view.dom.dataset.pasteDefer;
    expect(key).toBeTruthy();
    editor.commands.insertContentAt(editor.state.doc.child(0).nodeSize + editor.state.doc.child(1).nodeSize + 200, 'typed');
    expect(editor.view.dom.dataset.pasteDefer).toBe(key);
    editor.commands.setContent({ type: 'doc', content: [{ type: 'paragraph', content: [{ type: 'text', text: 'another page' }] }] });
    expect(editor.view.dom.dataset.pasteDefer).toBeUndefined();
    editor.destroy();
  });

  it.each([
    ['the range holds too few blocks', { from: 0, to: 10 }, null],
    ['the paste in the middle of the page', 'middle', { first: 3 + KEEP_AT_ENDS + 1, last: 3 + 500 - KEEP_AT_ENDS }],
  ])('deferredBlocks: %s', (_n, range, want) => {
    const editor = mount({ type: 'doc', content: lines(3 + 500 + 4, (i) => `<p>${i}</p>`).map(() => ({ type: 'paragraph', content: [{ type: 'text', text: 'x' }] })) });
    const doc = editor.state.doc;
    let from = 0;
    for (let i = 0; i < 3; i++) from += doc.child(i).nodeSize;
    let to = from;
    for (let i = 3; i < 503; i++) to += doc.child(i).nodeSize;
    const got = deferredBlocks(doc, range === 'middle' ? { from, to } : (range as { from: number; to: number }), 400);
    expect(got && { first: got.first, last: got.last }).toEqual(want);
    editor.destroy();
  });
});

describe('a large paste of structured blocks builds its far blocks later', () => {
  const page = (n: number) => Array.from({ length: n }, (_, i) => (i % 2 ? `<ul><li>item ${i}</li></ul>` : `<blockquote><p>quote ${i}</p></blockquote>`)).join('');
  const held = (editor: Editor) => [...editor.view.dom.children].flatMap((el, i) => (el.classList.contains('paste-held') ? [i] : []));
  const texts = (editor: Editor) => [...editor.view.dom.children].map((el) => el.querySelector('p')?.textContent ?? '');
  const posOf = (editor: Editor, index: number) => {
    let pos = 0;
    for (let i = 0; i < index; i++) pos += editor.state.doc.child(i).nodeSize;
    return pos;
  };

  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it('stands in for all but the ends, builds what the selection reaches and the rest in slices, the document untouched', () => {
    vi.useFakeTimers();
    // the page laid out as blocks of 20 px one under another, the screen at its top
    vi.spyOn(Element.prototype, 'getBoundingClientRect').mockImplementation(function (this: Element) {
      const i = this.parentElement ? [...this.parentElement.children].indexOf(this) : 0;
      return new DOMRect(0, i * 20, 600, 20);
    });
    const editor = mount({ type: 'doc', content: [{ type: 'paragraph' }] });
    const n = DEFER_FROM_BLOCKS + 200;
    pasteEvent(editor, { 'text/html': page(n), 'text/plain': 'x' });
    const doc = JSON.stringify(editor.getJSON());
    const first = held(editor);
    // one run: the paste's blocks (with the trailing paragraph after them) but the ends
    expect(first.length).toBeGreaterThanOrEqual(n - 2 * KEEP_AT_ENDS);
    expect(first.length).toBeLessThanOrEqual(n + 1 - 2 * KEEP_AT_ENDS);
    expect(first).toEqual(Array.from({ length: first.length }, (_, i) => first[0] + i));
    expect(first[0]).toBeGreaterThanOrEqual(KEEP_AT_ENDS);
    // a stand-in holds none of the block; the document has it all
    const k = first[10];
    expect(editor.view.dom.children[k].textContent).toBe('');
    expect(editor.state.doc.child(k).textContent).toMatch(/^(item|quote) \d+$/);
    // the caret put into a held block builds it, drawn as the editor draws it
    editor.commands.setTextSelection(posOf(editor, k) + 3);
    expect(held(editor)).toEqual(first.filter((i) => i !== k));
    expect(editor.view.dom.children[k].querySelector('p')?.textContent).toBe(editor.state.doc.child(k).textContent);
    // nothing is built while keys keep coming; then a slice at a time, those below the screen first
    for (let j = 0; j < 6; j++) {
      window.dispatchEvent(new KeyboardEvent('keydown', { key: 'a' }));
      vi.advanceTimersByTime(500);
    }
    expect(held(editor).length).toBe(first.length - 1);
    vi.advanceTimersByTime(QUIET_MS - 500 + 1);
    expect(held(editor).length).toBe(first.length - 1 - SLICE);
    vi.advanceTimersByTime(60000);
    expect(held(editor)).toEqual([]);
    expect(JSON.stringify(editor.getJSON())).toBe(doc);
    const fresh = mount(JSON.parse(doc));
    expect(texts(editor)).toEqual(texts(fresh));
    editor.destroy();
    fresh.destroy();
  });

  it('builds the blocks scrolled to, and every one for a selection of the whole page', () => {
    let scrolled = 0;
    vi.spyOn(Element.prototype, 'getBoundingClientRect').mockImplementation(function (this: Element) {
      const i = this.parentElement ? [...this.parentElement.children].indexOf(this) : 0;
      return new DOMRect(0, i * 20 - scrolled, 600, 20);
    });
    const frames: FrameRequestCallback[] = [];
    vi.spyOn(window, 'requestAnimationFrame').mockImplementation((cb) => frames.push(cb));
    const flush = () => frames.splice(0).forEach((cb) => cb(0));
    const editor = mount({ type: 'doc', content: [{ type: 'paragraph' }] });
    pasteEvent(editor, { 'text/html': page(DEFER_FROM_BLOCKS + 200), 'text/plain': 'x' });
    flush();
    const first = held(editor);
    expect(first.length).toBeGreaterThan(0);
    // the screen moved to the middle of the paste: that screen and one either side are built
    const mid = first[Math.floor(first.length / 2)];
    scrolled = mid * 20;
    window.dispatchEvent(new Event('scroll'));
    flush();
    const h = Math.ceil(window.innerHeight / 20);
    const left = held(editor);
    for (let i = mid - h + 1; i < mid + 2 * h - 1; i++) expect(left).not.toContain(i);
    expect(left).toContain(mid - 2 * h);
    expect(left).toContain(mid + 3 * h);
    editor.commands.selectAll();
    expect(held(editor)).toEqual([]);
    editor.destroy();
  });

  it('holds pasted tables as it holds the other blocks, and builds them as the editor draws them', () => {
    vi.useFakeTimers();
    vi.spyOn(Element.prototype, 'getBoundingClientRect').mockImplementation(function (this: Element) {
      const i = this.parentElement ? [...this.parentElement.children].indexOf(this) : 0;
      return new DOMRect(0, i * 20, 600, 20);
    });
    const editor = mount({ type: 'doc', content: [{ type: 'paragraph' }] });
    const n = DEFER_FROM_BLOCKS + 20;
    const html = Array.from({ length: n }, (_, i) => (i % 3 ? `<table><tr><th>name ${i}</th><th>value</th></tr><tr><td>row ${i}</td><td>${i}</td></tr></table>` : `<ul><li>item ${i}</li></ul>`)).join('');
    pasteEvent(editor, { 'text/html': html, 'text/plain': 'x' });
    const doc = JSON.stringify(editor.getJSON());
    const first = held(editor);
    expect(first.length).toBeGreaterThanOrEqual(n - 2 * KEEP_AT_ENDS);
    expect(first).toEqual(Array.from({ length: first.length }, (_, i) => first[0] + i));
    const tables = first.filter((i) => editor.state.doc.child(i).type.name === 'table');
    expect(tables.length).toBeGreaterThan(first.length / 2);
    expect(editor.view.dom.children[tables[0]].textContent).toBe('');
    // the caret put into a held table's first cell builds that table, in its shell
    const k = tables[5];
    editor.commands.setTextSelection(posOf(editor, k) + 4);
    expect(held(editor)).toEqual(first.filter((i) => i !== k));
    const built = editor.view.dom.children[k];
    expect(built.classList.contains('block-shell')).toBe(true);
    const cells: string[] = [];
    editor.state.doc.child(k).descendants((c) => (c.type.name === 'tableCell' || c.type.name === 'tableHeader' ? (cells.push(c.textContent), false) : true));
    expect(cells).toEqual([expect.stringMatching(/^name \d+$/), 'value', expect.stringMatching(/^row \d+$/), expect.stringMatching(/^\d+$/)]);
    expect([...built.querySelectorAll('th, td')].map((c) => c.textContent)).toEqual(cells);
    // the rest built in slices from their own places in the page; the document untouched
    vi.advanceTimersByTime(60000);
    expect(held(editor)).toEqual([]);
    expect(JSON.stringify(editor.getJSON())).toBe(doc);
    const fresh = mount(JSON.parse(doc));
    // (the block's own elements and text; the live chrome follows the caret)
    const drawn = (e: Editor) =>
      [...e.view.dom.children].map((el) => [el.className.replace(/\s*\b(block-caret|chrome-on)\b/g, ''), ...[...el.querySelectorAll('table, th, td, li, p')].map((c) => `${c.tagName}:${c.textContent}`)].join('|'));
    expect(drawn(editor)).toEqual(drawn(fresh));
    editor.destroy();
    fresh.destroy();
  });

  it('heldBlocks: none for a paste of text blocks alone, or one too small', () => {
    const editor = mount({ type: 'doc', content: [{ type: 'paragraph' }] });
    const doc = (html: string) => {
      editor.commands.setContent(html);
      return editor.state.doc;
    };
    const all = (d: ReturnType<typeof doc>) => ({ from: 0, to: d.content.size });
    const paragraphs = doc(Array.from({ length: 600 }, (_, i) => `<p>${i}</p>`).join(''));
    expect(heldBlocks(paragraphs, all(paragraphs))).toEqual([]);
    const few = doc(page(DEFER_FROM_BLOCKS - 10));
    expect(heldBlocks(few, all(few))).toEqual([]);
    const many = doc(page(DEFER_FROM_BLOCKS + 10));
    expect(heldBlocks(many, all(many)).length).toBe(many.childCount - 2 * KEEP_AT_ENDS);
    editor.destroy();
  });
});
