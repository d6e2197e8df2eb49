// What the command palette offers for a query: first the copy-link action, then the actions on
// the current trail, then the pages the search finds (each page once), split into a context line
// and a title.
import type { LabelTrail } from '../doc/document';
import { pageRefLabel } from '../doc/document';
import type { PageMentionItem } from '../commands/types';

export type PaletteAction = 'copy-link' | 'rename' | 'delete';
export type PaletteResult =
  | { kind: 'page'; pageId: string; label: string; context: string | null; title: string }
  | { kind: 'action'; action: PaletteAction; label: string };

export interface PaletteContext {
  currentTrail: { id: string; name: string } | null;
  canCopyLink: boolean;
}

/** Names from the root trail down to the trail, at most 1000 steps up. */
function pathNames(trail: LabelTrail, byId: Map<string, LabelTrail>): string[] {
  const names: string[] = [];
  let cur: LabelTrail | undefined = trail;
  for (let steps = 0; cur && steps <= 1000; steps++) {
    names.unshift(cur.name);
    cur = cur.parent_id ? byId.get(cur.parent_id) : undefined;
  }
  return names;
}

/** More than three names keep the first, "…" and the last two. */
export function shortenPath(names: string[]): string[] {
  return names.length > 3 ? [names[0], '…', ...names.slice(-2)] : names;
}

/** The context line and the title of a found page. */
export function splitPageLabel(page: PageMentionItem, trails: LabelTrail[]): { context: string | null; title: string } {
  const byId = new Map(trails.map((t) => [t.id, t]));
  const trail = page.lineage_id ? byId.get(page.lineage_id) : undefined;
  const w = (page.what_matters_now ?? '').trim();
  if (!trail) return w ? { context: page.date, title: w } : { context: null, title: page.date };
  const path = shortenPath(pathNames(trail, byId));
  if ((page.lineage_mode ?? trail.mode) === 'continuous') {
    const head = path.slice(0, -1);
    return { context: head.length ? head.join(' › ') : null, title: path[path.length - 1] };
  }
  return { context: path.join(' › '), title: w || page.date };
}

const ACTIONS: { action: PaletteAction; words: string[] }[] = [
  { action: 'copy-link', words: ['copy', 'link'] },
  { action: 'rename', words: ['rename', 'trail'] },
  { action: 'delete', words: ['delete', 'trail'] },
];

/** The actions a query of at least two characters calls up, in their fixed order. */
export function matchActions(query: string, ctx: PaletteContext): PaletteResult[] {
  const q = query.trim().toLowerCase();
  if (q.length < 2) return [];
  const out: PaletteResult[] = [];
  for (const a of ACTIONS) {
    if (!a.words.some((w) => w.startsWith(q))) continue;
    if (a.action === 'copy-link') {
      if (ctx.canCopyLink) out.push({ kind: 'action', action: a.action, label: 'copy link to this page' });
    } else if (ctx.currentTrail) {
      out.push({ kind: 'action', action: a.action, label: `${a.action} trail “${ctx.currentTrail.name}”…` });
    }
  }
  return out;
}

/** Actions first, then every found page once (its first occurrence). */
export function buildResults(query: string, pages: PageMentionItem[], trails: LabelTrail[], ctx: PaletteContext): PaletteResult[] {
  const seen = new Set<string>();
  const found: PaletteResult[] = [];
  for (const p of pages) {
    if (seen.has(p.page_id)) continue;
    seen.add(p.page_id);
    found.push({ kind: 'page', pageId: p.page_id, label: pageRefLabel(p, trails), ...splitPageLabel(p, trails) });
  }
  return [...matchActions(query, ctx), ...found];
}

/** The platform modifier as the shortcut list draws it. */
export function modKey(nav: { platform?: string; userAgent?: string } = globalThis.navigator ?? {}): string {
  return /Mac/.test(nav.platform ?? '') || /Macintosh/.test(nav.userAgent ?? '') ? '⌘' : 'ctrl';
}

export interface ShortcutRow {
  label: string;
  sub?: string;
  keys: string[];
}

/** The keyboard shortcuts by section; "mod" is replaced by the platform modifier. */
export function shortcutSections(mod: string): { title: string; rows: ShortcutRow[] }[] {
  const k = (...keys: string[]) => keys.map((x) => (x === 'mod' ? mod : x));
  return [
    {
      title: 'writing',
      rows: [
        { label: 'create a block', sub: 'list · table · chart · code · image', keys: k('/') },
        { label: 'link or start a trail', sub: 'page · pin · subtrail · new trail', keys: k('@') },
        { label: 'line break, no new block', keys: k('shift', '↵') },
        { label: 'step out of the block', keys: k('esc') },
      ],
    },
    {
      title: 'blocks',
      rows: [
        { label: 'move block, item, or row', keys: k('alt', '↑ / ↓') },
        { label: 'indent a list item, or next cell', keys: k('tab / shift+tab') },
        { label: 'copy the block as markdown', keys: k('mod', 'shift', 'c') },
      ],
    },
    {
      title: 'board titles',
      rows: [
        { label: 'from the line above, into the title', keys: k('↓') },
        { label: 'keep the title, into the body', keys: k('↵') },
      ],
    },
    {
      title: 'navigation',
      rows: [
        { label: 'previous / next page', keys: k('mod', 'pg up / pg dn') },
        { label: 'open memory', keys: k('mod', '↑') },
        { label: 'back to the page', keys: k('mod', '↓') },
        { label: 'in memory: pages · trail map · pins', keys: k('1 · 2 · 3') },
        { label: 'trail index, or command palette', keys: k('mod', 'k') },
        { label: 'open or close settings', keys: k('mod', ',') },
      ],
    },
    {
      title: 'pins & find',
      rows: [
        { label: 'pin from the cursor', keys: k('mod', 'p') },
        { label: 'find in page', keys: k('mod', 'f') },
        { label: 'find and replace', keys: k('mod', 'h') },
      ],
    },
  ];
}

/** The spoken form of a key combination. */
export function keyHintLabel(keys: string[], label?: string): string {
  const base = `press ${keys.join(' plus ')}`;
  return label ? `${base} to ${label}` : base;
}
