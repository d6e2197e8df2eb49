// Rules the page navigator and the focus rail share.
import type { FocusEntry } from '../page/pageViewState.svelte';

/** Up to this many pages a day is drawn as dots; beyond, as a counter. */
export const MAX_DOTS = 8;

/** A page can be removed from the rail: not of a continuous trail, open, and not the day's only page. */
export function canDeleteEntry(e: FocusEntry, list: readonly FocusEntry[], trailMode: string): boolean {
  return trailMode !== 'continuous' && !e.isContinuousCanonical && e.is_open && list.length > 1;
}

/** The counter of a day drawn without dots: "3 / 9", or "9 pages" when the page is not listed. */
export function counterText(list: readonly FocusEntry[], currentId: string | null): string {
  const i = list.findIndex((e) => e.id === currentId);
  return i < 0 ? `${list.length} pages` : `${i + 1} / ${list.length}`;
}

/**
 * The two-step confirmation of a delete button: the first press arms it for a while, a second
 * press on the armed button answers true (and disarms).
 */
export class ArmedDelete {
  armed: string | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;
  constructor(private readonly changed: (id: string | null) => void) {}

  press(id: string, ms = 2000): boolean {
    if (this.armed === id) {
      this.disarm();
      return true;
    }
    this.arm(id, ms);
    return false;
  }

  arm(id: string, ms: number) {
    this.clear();
    this.armed = id;
    this.changed(id);
    this.timer = setTimeout(() => this.disarm(), ms);
  }

  disarm() {
    this.clear();
    if (this.armed !== null) {
      this.armed = null;
      this.changed(null);
    }
  }

  private clear() {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
  }
}

/** A day marker of a continuous trail's document, as the editor lists them. */
export interface DayMarker {
  date: string;
  whatMatters: string;
  pos: number;
}
