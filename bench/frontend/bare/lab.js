// The baselines and the front end's own Markdown writer in one page of the same engine:
// DOMPurify alone on a pasted page, and the Markdown writers on the same document.
import DOMPurify from 'dompurify';
import { defaultMarkdownSerializer, schema as mdSchema } from 'prosemirror-markdown';
import { documentToMarkdown } from '@app/lib/markdown/write';

const time = (f) => {
  const t0 = performance.now();
  const out = f();
  return { ms: performance.now() - t0, size: typeof out === 'string' ? out.length : 0 };
};

window.__lab = {
  purify: (html) => time(() => DOMPurify.sanitize(html)),
  ownMarkdown: (doc) => time(() => documentToMarkdown(doc, false)),
  pmMarkdown: (json) => {
    const node = mdSchema.nodeFromJSON(json);
    return time(() => defaultMarkdownSerializer.serialize(node));
  },
};
window.__labReady = true;
