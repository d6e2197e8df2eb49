// The baseline: TipTap with its starter kit on the same document, saving the document's JSON one
// second after the last change, as the page editor does.
import { Editor } from '@tiptap/core';
import StarterKit from '@tiptap/starter-kit';

let timer = null;
const editor = new Editor({
  element: document.getElementById('editor'),
  extensions: [StarterKit],
  content: window.__BENCH_DOC__,
  onUpdate: () => {
    clearTimeout(timer);
    timer = setTimeout(() => window.__BENCH_SAVE__(JSON.stringify(editor.getJSON())), 1000);
  },
});
window.__benchReady = true;
