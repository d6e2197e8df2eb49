// What the page view knows about the page on the canvas, its day and its focus list, with the
// rules derived from them. The view's flows (loading, moving between pages, reloading after a
// sync pull) change this state; the template and the rules read it. The pure decisions sit
// beside the class so that they can be checked without a component.

import type { Lineage, Page } from '../../lib/commands/types';
import { today as localToday } from '../../lib/dates/localDate';
import { isWritable, pageNotice, type PageNotice, type RuleContext, type RulePage } from '../../lib/page/rules';

export type PageRecord = Page & { yjs_state?: number[] | null };
export type TrailMode = 'discrete' | 'continuous';

export interface FocusEntry {
  id: string;
  date: string;
  page_number: number;
  what_matters_now: string | null;
  is_open: boolean;
  lineage_id: string | null;
  created_at: string;
  /** Stands for a continuous trail's single document rather than a page of the date. */
  isContinuousCanonical: boolean;
}

/** A focus-list entry for a page; a continuous document is dated the viewed date. */
export function entryOf(p: Page, date: string, canonical: boolean): FocusEntry {
  return {
    id: p.id,
    date: canonical ? date : p.date,
    page_number: p.page_number,
    what_matters_now: p.what_matters_now,
    is_open: p.is_open,
    lineage_id: p.lineage_id,
    created_at: p.created_at,
    isContinuousCanonical: canonical,
  };
}

/** Ascending by the visit stamp of the entry, else by its creation time (0 when unreadable). */
export function sortFocusList(list: FocusEntry[], visits: ReadonlyMap<string, number>): FocusEntry[] {
  const key = (e: FocusEntry) => visits.get(e.id) ?? (Date.parse(e.created_at) || 0);
  return [...list].sort((a, b) => key(a) - key(b));
}

/** 1-based place of the page in the list; its page number when it is not listed; else 1. */
export function ordinalOf(list: readonly FocusEntry[], page: Pick<Page, 'id' | 'page_number'> | null): number {
  if (!page) return 1;
  const i = list.findIndex((e) => e.id === page.id);
  return i >= 0 ? i + 1 : page.page_number || 1;
}

/** The entry before or after the page's own, or null at either end or when it is not listed. */
export function neighbour(list: readonly FocusEntry[], pageId: string | null, dir: 'prev' | 'next'): FocusEntry | null {
  const i = list.findIndex((e) => e.id === pageId);
  if (i < 0) return null;
  return list[dir === 'prev' ? i - 1 : i + 1] ?? null;
}

/** +1 when the entry lies after (or at) the current one, -1 when before. */
export function slideToward(list: readonly FocusEntry[], fromId: string | null, toId: string): 1 | -1 {
  return list.findIndex((x) => x.id === toId) >= list.findIndex((x) => x.id === fromId) ? 1 : -1;
}

export class PageViewState {
  /** The page on the canvas, with what the page-with-lines result carried. */
  current = $state<PageRecord | null>(null);
  /** The date whose pages the focus list shows. */
  viewedDate = $state(localToday());
  todayString = $state<string | null>(null);
  todayPageId = $state<string | null>(null);
  trailName = $state('');
  trailMode = $state<TrailMode>('discrete');
  /** The cached trail list (not drawn: a plain field). */
  trails: Lineage[] = [];
  pinsCount = $state(0);
  totalPages = $state(1);
  focusList = $state<FocusEntry[]>([]);
  wordCount = $state(0);
  loading = $state(true);
  transitioning = $state(false);
  slide = $state<1 | -1>(1);
  loadError = $state<string | null>(null);
  earlierPages = $state(false);

  readonly ctx: RuleContext = $derived({
    today: this.todayString,
    todayPageId: this.todayPageId,
    trailMode: this.trailMode,
    earlierPages: this.earlierPages,
  });
  readonly rulePage: RulePage | null = $derived(
    this.current ? { id: this.current.id, date: this.current.date || null, is_open: this.current.is_open !== false } : null,
  );
  readonly writable: boolean = $derived(isWritable(this.rulePage, this.ctx));
  readonly notice: PageNotice | null = $derived(pageNotice(this.rulePage, this.ctx));
  readonly ordinal: number = $derived(ordinalOf(this.focusList, this.current));
  readonly atLast: boolean = $derived(
    !!this.current && this.focusList.length > 0 && this.focusList[this.focusList.length - 1].id === this.current.id,
  );
  readonly pageCount: number = $derived(Math.max(this.totalPages, this.focusList.length, 1));
  readonly continuous: boolean = $derived(this.trailMode === 'continuous');
}
