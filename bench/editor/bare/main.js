// The baseline: TipTap with its starter kit on the same document, saving the document's JSON one
// second after the last change, as the page editor does; a "/" menu on the suggestion plugin
// (the same item titles, filtered by the typed text, in a list placed at the caret); and a
// find-all that is a plain text search over the document's text, alone or with the matches near
// the screen drawn. A pasted web page goes through
// DOMPurify before the editor parses it, as any editor that takes outside HTML has to.
import DOMPurify from 'dompurify';
import { Editor, Extension } from '@tiptap/core';
import StarterKit from '@tiptap/starter-kit';
import Suggestion from '@tiptap/suggestion';

const TITLES = ['heading 1', 'heading 2', 'heading 3', 'task', 'bullet', 'numbered', 'text', 'strikethrough', 'code', 'code block', 'table', 'outline', 'recipe', 'decision', 'chart', 'q&a', 'blockquote', 'divider', 'image', 'file'];

function slashMenu() {
  let el = null;
  const draw = (props) => {
    el.replaceChildren(...props.items.map((t) => Object.assign(document.createElement('div'), { className: 'bare-slash-row', textContent: t })));
    const r = props.clientRect?.();
    if (r) Object.assign(el.style, { left: `${r.left}px`, top: `${r.bottom + 4}px` });
  };
  return {
    onStart: (props) => {
      el = Object.assign(document.createElement('div'), { className: 'bare-slash-menu' });
      Object.assign(el.style, { position: 'fixed', background: '#fff', border: '1px solid #ccc', padding: '4px' });
      document.body.appendChild(el);
      draw(props);
    },
    onUpdate: draw,
    onKeyDown: ({ event }) => event.key === 'Escape' && (el?.remove(), (el = null), true),
    onExit: () => (el?.remove(), (el = null)),
  };
}

const Slash = Extension.create({
  name: 'bareSlash',
  addProseMirrorPlugins() {
    return [
      Suggestion({
        editor: this.editor,
        char: '/',
        items: ({ query }) => TITLES.filter((t) => t.includes(query.toLowerCase())),
        command: ({ editor, range }) => editor.chain().focus().deleteRange(range).run(),
        render: slashMenu,
      }),
    ];
  },
});

// The document comes from the bench's init script or, where the engine has none, from the folder
// it is served from; "?empty" opens an empty one.
async function content() {
  if (location.search === '?empty') return { type: 'doc', content: [{ type: 'paragraph' }] };
  return window.__BENCH_DOC__ ?? (await fetch('/doc.json')).json();
}

content().then((doc) => {
  let timer = null;
  const editor = new Editor({
    element: document.getElementById('editor'),
    extensions: [StarterKit, Slash],
    content: doc,
    editorProps: { transformPastedHTML: (html) => DOMPurify.sanitize(html) },
    onUpdate: () => {
      clearTimeout(timer);
      timer = setTimeout(() => window.__BENCH_SAVE__?.(JSON.stringify(editor.getJSON())), 1000);
    },
  });

  /** Every occurrence of `q` in the document's text, case ignored: the count of matches. */
  window.__benchFind = (q) => {
    const { doc } = editor.state;
    const text = doc.textBetween(0, doc.content.size, '\n').toLowerCase();
    const needle = q.toLowerCase();
    let n = 0;
    for (let at = text.indexOf(needle); at >= 0; at = text.indexOf(needle, at + needle.length)) n++;
    return n;
  };
  /**
   * The find-all a person sees: the count as above, and the matches on screen and a quarter of a
   * screen either side drawn as one CSS highlight, the blocks there found by a binary search over
   * the top-level blocks' boxes (the same part of the page the editor under test draws).
   */
  window.__benchFindDrawn = (q) => {
    const n = window.__benchFind(q);
    const blocks = editor.view.dom.children;
    const h = innerHeight;
    const [top, bottom] = [-h / 4, h * 1.25];
    let lo = 0;
    let hi = blocks.length - 1;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (blocks[mid].getBoundingClientRect().bottom < top) lo = mid + 1;
      else hi = mid;
    }
    const needle = q.toLowerCase();
    const ranges = [];
    for (let i = lo; i < blocks.length && blocks[i].getBoundingClientRect().top <= bottom; i++) {
      const walk = document.createTreeWalker(blocks[i], NodeFilter.SHOW_TEXT);
      for (let t = walk.nextNode(); t; t = walk.nextNode()) {
        const text = t.data.toLowerCase();
        for (let at = text.indexOf(needle); at >= 0; at = text.indexOf(needle, at + needle.length)) {
          const r = new Range();
          r.setStart(t, at);
          r.setEnd(t, at + needle.length);
          ranges.push(r);
        }
      }
    }
    CSS.highlights.set('bench-find', new Highlight(...ranges));
    return n;
  };
  window.__benchEditor = editor;
  window.__benchReady = true;
});
