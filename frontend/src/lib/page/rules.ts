// Whether a page may be written, and what the view says about it. Shared by both layouts; all
// dates are "%Y-%m-%d" text compared as text.

import { getSetting, setSetting } from '../commands';
import { dayLabel } from '../dates/calendar';

export interface RulePage {
  id: string;
  date: string | null;
  is_open: boolean;
}

export interface RuleContext {
  today: string | null;
  todayPageId: string | null;
  trailMode: 'discrete' | 'continuous';
  earlierPages: boolean;
}

export function isTodayPage(p: RulePage, c: RuleContext): boolean {
  if (!p.date || p.id !== c.todayPageId) return false;
  return c.today === null || p.date >= c.today;
}

export function isReadOnly(p: RulePage, c: RuleContext): boolean {
  if (!p.is_open) return true;
  if (c.trailMode === 'continuous' || !p.date || isTodayPage(p, c) || c.earlierPages) return false;
  return p.date !== c.today;
}

export function isWritable(p: RulePage | null, c: RuleContext): boolean {
  return !!p && (!!p.date || c.trailMode === 'continuous') && !isReadOnly(p, c);
}

export function isEarlierDay(p: RulePage, c: RuleContext): boolean {
  return c.trailMode !== 'continuous' && !!p.date && !isTodayPage(p, c) && p.date !== c.today;
}

/** The page's date as the header reads it (the shared calendar rule). */
export const dateLabel = (date: string, now: Date = new Date()): string => dayLabel(date, now);

export type NoticeChoice = 'write today' | 'today' | 'edit earlier pages';

export interface PageNotice {
  kind: 'done' | 'editing' | 'readonly';
  text: string;
  choices: NoticeChoice[];
}

export function pageNotice(p: RulePage | null, c: RuleContext, now: Date = new Date()): PageNotice | null {
  if (!p) return null;
  if (!p.is_open) return { kind: 'done', text: "this page is done. write on today's page.", choices: ['write today'] };
  if (!isEarlierDay(p, c)) return null;
  if (c.earlierPages) return { kind: 'editing', text: `editing ${dateLabel(p.date!, now)}`, choices: ['today'] };
  return { kind: 'readonly', text: 'an earlier day — read only.', choices: ['write today', 'edit earlier pages'] };
}

// The earlier-pages flag: one value for the whole front end, mirrored from the setting.
let flag = false;
let loaded: Promise<void> | null = null;
const listeners = new Set<(on: boolean) => void>();

function tell() {
  for (const l of listeners) {
    try {
      l(flag);
    } catch (e) {
      console.error('edit earlier pages listener:', e);
    }
  }
}

export function reloadEarlierPages(): Promise<void> {
  loaded = getSetting('edit_earlier_pages')
    .then((v) => v === 'true' || v === '1')
    .catch(() => false)
    .then((on) => {
      flag = on;
      tell();
    });
  return loaded;
}

export const earlierPages = {
  subscribe(l: (on: boolean) => void): () => void {
    listeners.add(l);
    loaded ??= reloadEarlierPages();
    try {
      l(flag);
    } catch (e) {
      console.error('edit earlier pages listener:', e);
    }
    return () => listeners.delete(l);
  },
  async set(on: boolean): Promise<void> {
    await setSetting('edit_earlier_pages', on ? 'true' : 'false');
    flag = on;
    tell();
  },
};

/** Capture text as paragraphs: one per non-blank line, trailing white space dropped. */
export function captureParagraphs(text: string) {
  return text
    .split(/\r?\n/)
    .map((l) => l.replace(/\s+$/, ''))
    .filter((l) => l.trim() !== '')
    .map((l) => ({ type: 'paragraph', content: [{ type: 'text', text: l }] }));
}

/** The pins panel's page column: ceil(72 ch + 72); docked when the window leaves 380 px beside it. */
export function pinsDock(ch: number | null, windowWidth: number, phone: boolean): { docked: boolean; column: number } {
  const c = ch && ch > 0 ? ch : 8;
  const column = Math.ceil(72 * c + 72);
  return { docked: !phone && ch !== null && windowWidth >= column + 2 * 24 + 380, column };
}
