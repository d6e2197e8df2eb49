// Which page the phone opens after the open page is deleted from its day's pages.
import type { Page, PageWithLines } from '../commands/types';

export type AdjacentReader = (pageId: string, direction: 'next' | 'prev') => Promise<PageWithLines | null>;

/**
 * The page before the deleted one on its day, else the page after it; null when the day has no
 * other page (the caller opens today's page). The adjacent walk crosses into other days, so a
 * neighbour dated elsewhere does not count: deleting the only page of a day must not land on a
 * different day. A failed lookup counts as no neighbour, so the delete still goes ahead.
 */
export async function sameDayNeighbour(page: Pick<Page, 'id' | 'date'>, adjacent: AdjacentReader): Promise<Page | null> {
  for (const direction of ['prev', 'next'] as const) {
    let got: PageWithLines | null = null;
    try {
      got = await adjacent(page.id, direction);
    } catch (e) {
      console.error('shell: could not find the neighbouring page', e);
    }
    if (got?.page && got.page.date === page.date) return got.page;
  }
  return null;
}
