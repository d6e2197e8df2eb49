// HTML from other programs, filtered before the editor parses it. DOMPurify does the walking;
// this file holds the allow-lists: which tags stay, which attributes each keeps, which link
// addresses are allowed. Unknown tags are unwrapped (their children stay), while script-like
// elements (script, style, template and the others DOMPurify drops whole) go with their
// contents. Pictures from outside never keep a remote source: they become their alternative
// text, so pasting never makes the page fetch anything.
//
// A paste is filtered into DOMPurify's own inert document and handed to the editor's parser as
// that tree: a large page is parsed from text once, and no per-node hook runs in the walk (the
// attribute hook runs per attribute; pictures are found afterwards by one query).

import DOMPurify, { type Purifier } from 'dompurify';
import { DOMParser as ModelParser, type Fragment, type Schema, type TagParseRule } from '@tiptap/pm/model';
import { LOCAL_FILE_PREFIX } from '../host/app';
import { ID_BEARING, randomBlockId } from '../doc/blockIds';
import { isAllowedLinkAddress, LINK_PROTOCOLS } from '../doc/linkAddress';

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
/** The same lists by the name the DOM reports for an HTML element (upper case). */
const KEEP_BY_NODE_NAME = new Map(Object.entries(KEEP).map(([tag, attrs]) => [tag.toUpperCase(), new Set(attrs)]));
const BARE = ['p', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'strong', 'b', 'em', 'i', 's', 'u', 'code', 'br', 'blockquote', 'hr', 'pre', 'span', 'table', 'thead', 'tbody', 'tr'];
export const ALLOWED_TAGS = [...BARE, ...Object.keys(KEEP)];
// The walk starts at the parsed body element itself (the parser never nests another one): were it
// not allowed, DOMPurify would unwrap it, copying the whole page once only to throw the copy away.
const WALKED_TAGS = [...ALLOWED_TAGS, 'body'];
const ALLOWED_ATTR = [...new Set(Object.values(KEEP).flat())];
const BLOCK_TAGS = new Set(['P', 'H1', 'H2', 'H3', 'H4', 'H5', 'H6', 'UL', 'OL', 'BLOCKQUOTE', 'HR', 'PRE', 'TABLE', 'DIV']);
/** Links may point at web pages, mail addresses and the program's own addresses (a pasted Markdown link too). */
const LINK_URI = new RegExp(`^(?:${LINK_PROTOCOLS.join('|')}):`, 'i');
/** Text nodes of source layout the editor's HTML reader has always dropped: a line break, alone or with a two-space indent. */
const LAYOUT_TEXT = /^(\n\s\s|\n)$/;
const NOT_BLANK = /\S/;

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
    const name = node.nodeName;
    if (!KEEP_BY_NODE_NAME.get(name)?.has(data.attrName)) {
      data.keepAttr = false;
      return;
    }
    if (name === 'A' && data.attrName === 'href') data.keepAttr = isAllowedLinkAddress(data.attrValue);
    else if (name === 'IMG' && data.attrName === 'src') data.keepAttr = isLocalPicture(data.attrValue);
    // the URI check below would refuse local paths; the decision was made here
    if (data.keepAttr) data.forceKeepAttr = true;
  });
  purifier = p;
  return p;
}

/**
 * The filtered page as the body of an inert document (nothing in it loads or runs), or null
 * when nothing usable remains or the text cannot be read. `dropLayoutText` takes out the text
 * nodes that only lay out the source (see LAYOUT_TEXT), as the editor's HTML reader does.
 */
export function sanitizePastedDom(html: string, dropLayoutText = false): HTMLElement | null {
  try {
    const body = instance().sanitize(html, {
      ALLOWED_TAGS: WALKED_TAGS,
      ALLOWED_ATTR,
      ALLOWED_URI_REGEXP: LINK_URI,
      KEEP_CONTENT: true,
      ALLOW_DATA_ATTR: false,
      ALLOW_ARIA_ATTR: false,
      ALLOW_UNKNOWN_PROTOCOLS: false,
      WHOLE_DOCUMENT: false,
      RETURN_DOM: true,
    });
    const doc = body.ownerDocument;
    // a picture left without a source (every one from outside) becomes its alternative text
    for (const img of body.querySelectorAll('img:not([src])')) img.replaceWith(doc.createTextNode(img.getAttribute('alt')?.trim() ?? ''));
    let text = false;
    const walk = doc.createTreeWalker(body, NodeFilter.SHOW_TEXT);
    const layout: Node[] = [];
    for (let n = walk.nextNode(); n; n = walk.nextNode()) {
      const v = n.nodeValue!;
      if (dropLayoutText && LAYOUT_TEXT.test(v)) layout.push(n);
      else if (!text && NOT_BLANK.test(v)) text = true;
    }
    for (const n of layout) n.parentNode!.removeChild(n);
    if (!text && !body.querySelector('img, hr, table')) return null;
    let hasBlock = false;
    for (let c = body.firstElementChild; c && !hasBlock; c = c.nextElementSibling) hasBlock = BLOCK_TAGS.has(c.nodeName);
    if (!hasBlock) {
      const p = doc.createElement('p');
      while (body.firstChild) p.appendChild(body.firstChild);
      body.appendChild(p);
    }
    return body;
  } catch {
    return null;
  }
}

/** The filtered HTML as text, or null when nothing usable remains or the text cannot be read. */
export function sanitizePastedHtml(html: string): string | null {
  const body = sanitizePastedDom(html);
  const out = body?.innerHTML.trim() ?? '';
  return out === '' ? null : out;
}

/** A selector naming one element type, with attribute conditions at most ("ul[data-list]"). */
const TYPE_SELECTOR = /^([a-z][a-z0-9-]*)(?:\[[^\]]*\])*$/i;

/**
 * The editor's parser, choosing each element's rule among the rules whose selector can match its
 * tag only. The parser's own matching tries every rule in turn (`Element.matches` per rule, some
 * forty for a table cell), a third of its time on a pasted page. The answer is the same: the
 * first rule in order that matches, skipping only rules that name another tag.
 *
 * A block that carries an id is read with a fresh one (filtered HTML keeps none), so the pasted
 * nodes are built with their ids once instead of being rebuilt afterwards to receive them; nodes
 * the parser makes up on its own (wrappers, filler) are still given theirs after the parse. The
 * rules are this parser's own copies: the schema's parser, which the editor's own paste uses,
 * never sees an id.
 */
class PasteParser extends ModelParser {
  private readonly tagRules: TagParseRule[];
  private readonly named: (string | null)[];
  /** For each tag rule: whether its node carries an id, and the attributes the rule itself gives. */
  private readonly bearsId: boolean[];
  private readonly ruleAttrs: (TagParseRule['attrs'])[];
  private readonly byTag = new Map<string, number[]>();

  constructor(schema: Schema) {
    const rules = ModelParser.fromSchema(schema).rules.map((r) => ({ ...r }));
    super(schema, rules);
    this.tagRules = rules.filter((r): r is TagParseRule => (r as TagParseRule).tag != null);
    this.named = this.tagRules.map((r) => TYPE_SELECTOR.exec(r.tag)?.[1].toLowerCase() ?? null);
    this.bearsId = this.tagRules.map((r) => r.node != null && ID_BEARING.has(r.node) && !r.ignore && !r.skip);
    this.ruleAttrs = this.tagRules.map((r) => r.attrs);
  }

  /** The indexes of the rules an element named `name` can match, in order. */
  private candidates(name: string): number[] {
    let list = this.byTag.get(name);
    if (!list) {
      list = [];
      this.named.forEach((n, i) => (n === null || n === name) && list!.push(i));
      this.byTag.set(name, list);
    }
    return list;
  }

  /** The parser's rule lookup (it calls this for every element), with its semantics kept. */
  matchTag(dom: Node, context: { matchesContext(context: string): boolean }, after?: TagParseRule): TagParseRule | undefined {
    const el = dom as Element;
    const from = after ? this.tagRules.indexOf(after) + 1 : 0;
    for (const i of this.candidates(el.localName)) {
      if (i < from) continue;
      const rule = this.tagRules[i];
      if (!el.matches(rule.tag) || (rule.namespace !== undefined && el.namespaceURI != rule.namespace)) continue;
      if (rule.context && !context.matchesContext(rule.context)) continue;
      let attrs = this.ruleAttrs[i];
      if (rule.getAttrs) {
        const got = rule.getAttrs(el as HTMLElement);
        if (got === false) continue;
        attrs = got || undefined;
      }
      rule.attrs = this.bearsId[i] && !attrs?.blockId ? { ...attrs, blockId: randomBlockId() } : attrs;
      return rule;
    }
    return undefined;
  }
}

const parsers = new WeakMap<Schema, PasteParser>();

/** The filtered HTML read into `schema`'s nodes (whitespace collapsed), or null when nothing usable remains. */
export function parsePastedHtml(html: string, schema: Schema): Fragment | null {
  const body = sanitizePastedDom(html, true);
  if (!body) return null;
  try {
    let parser = parsers.get(schema);
    if (!parser) parsers.set(schema, (parser = new PasteParser(schema)));
    return parser.parseSlice(body, { preserveWhitespace: false }).content;
  } catch {
    return null;
  }
}
