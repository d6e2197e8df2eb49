// HTML from other programs, filtered before the editor parses it. DOMPurify does the walking;
// this file holds the allow-lists: which tags stay, which attributes each keeps, which link
// addresses are allowed. Unknown tags are unwrapped (their children stay), while script-like
// elements (script, style, template and the others DOMPurify drops whole) go with their
// contents. Pictures from outside never keep a remote source: they become their alternative
// text, so pasting never makes the page fetch anything.

import DOMPurify, { type Purifier } from 'dompurify';
import { LOCAL_FILE_PREFIX } from '../host/app';

const KEEP: Record<string, string[]> = {
  a: ['href', 'title'],
  img: ['src', 'alt'],
  ul: ['data-type', 'data-list'],
  ol: ['data-type', 'data-list'],
  li: ['data-type', 'data-marker', 'data-checked'],
  div: ['data-type'],
  th: ['colspan', 'rowspan', 'colwidth'],
  td: ['colspan', 'rowspan', 'colwidth'],
};
const BARE = ['p', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'strong', 'b', 'em', 'i', 's', 'u', 'code', 'br', 'blockquote', 'hr', 'pre', 'span', 'table', 'thead', 'tbody', 'tr'];
export const ALLOWED_TAGS = [...BARE, ...Object.keys(KEEP)];
const ALLOWED_ATTR = [...new Set(Object.values(KEEP).flat())];
const BLOCK_TAGS = new Set(['p', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'ul', 'ol', 'blockquote', 'hr', 'pre', 'table', 'div']);
/** Links may point at web pages, mail addresses and the program's own addresses. */
const LINK_URI = /^(?:https?|mailto|velbrin):/i;

/** A picture address the page may load: only the program's own local-file addresses. */
function isLocalPicture(src: string): boolean {
  const s = src.trim();
  const origin = typeof location !== 'undefined' ? location.origin : '';
  return s.startsWith(LOCAL_FILE_PREFIX) || (origin !== '' && origin !== 'null' && s.startsWith(origin + LOCAL_FILE_PREFIX));
}

let purifier: Purifier | null = null;

function instance(): Purifier {
  if (purifier) return purifier;
  const p = DOMPurify(window);
  p.addHook('uponSanitizeAttribute', (node, data) => {
    const tag = node.nodeName.toLowerCase();
    if (!(KEEP[tag] ?? []).includes(data.attrName)) {
      data.keepAttr = false;
      return;
    }
    if (tag === 'a' && data.attrName === 'href') data.keepAttr = LINK_URI.test(data.attrValue.replace(/[\u0000-\u0020\u007f-\u009f]/g, ''));
    if (tag === 'img' && data.attrName === 'src') data.keepAttr = isLocalPicture(data.attrValue);
    // the URI check below would refuse local paths; the decision was made here
    if (data.keepAttr) data.forceKeepAttr = true;
  });
  p.addHook('afterSanitizeAttributes', (node) => {
    if (node.nodeName.toLowerCase() !== 'img' || (node as Element).hasAttribute('src')) return;
    const alt = (node as Element).getAttribute('alt')?.trim() ?? '';
    node.parentNode?.replaceChild(node.ownerDocument!.createTextNode(alt), node);
  });
  purifier = p;
  return p;
}

/** The filtered HTML, or null when nothing usable remains or the text cannot be read. */
export function sanitizePastedHtml(html: string): string | null {
  try {
    const body = instance().sanitize(html, {
      ALLOWED_TAGS,
      ALLOWED_ATTR,
      ALLOWED_URI_REGEXP: LINK_URI,
      KEEP_CONTENT: true,
      ALLOW_DATA_ATTR: false,
      ALLOW_ARIA_ATTR: false,
      ALLOW_UNKNOWN_PROTOCOLS: false,
      WHOLE_DOCUMENT: false,
      RETURN_DOM: true,
    });
    const hasBlock = [...body.children].some((c) => BLOCK_TAGS.has(c.tagName.toLowerCase()));
    if (!hasBlock && body.childNodes.length > 0) {
      const p = body.ownerDocument.createElement('p');
      while (body.firstChild) p.appendChild(body.firstChild);
      body.appendChild(p);
    }
    const out = body.innerHTML.trim();
    const empty = (body.textContent ?? '').trim() === '' && !body.querySelector('img, hr, table');
    return out === '' || empty ? null : out;
  } catch {
    return null;
  }
}
