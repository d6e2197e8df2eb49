// Media-query stores with the numbers the stylesheet uses.
import { readable, derived, type Readable } from 'svelte/store';

export const PHONE_QUERY = '(max-width: 480px), (orientation: landscape) and (max-height: 480px)';
export const TABLET_QUERY = '(max-width: 768px), (orientation: landscape) and (max-height: 480px)';
export const COARSE_QUERY = '(pointer: coarse)';

const cache = new Map<string, MediaQueryList | null>();

/** Each query object is created once and reused; without media-query support it reads false. */
function query(q: string): MediaQueryList | null {
  if (!cache.has(q)) {
    let mq: MediaQueryList | null = null;
    try {
      mq = typeof matchMedia === 'function' ? matchMedia(q) : null;
    } catch {
      mq = null;
    }
    cache.set(q, mq);
  }
  return cache.get(q) ?? null;
}

const matches = (q: string) => query(q)?.matches ?? false;

export const isPhone = () => matches(PHONE_QUERY);
export const isTablet = () => matches(TABLET_QUERY);
export const isCoarsePointer = () => matches(COARSE_QUERY);
export const isMobileNav = () => isPhone() || (isCoarsePointer() && isTablet());

function mediaStore(q: string): Readable<boolean> {
  return readable(matches(q), (set) => {
    const mq = query(q);
    if (!mq) return;
    const h = () => set(mq.matches);
    mq.addEventListener('change', h);
    set(mq.matches);
    return () => mq.removeEventListener('change', h);
  });
}

export const phoneQuery = mediaStore(PHONE_QUERY);
export const tabletQuery = mediaStore(TABLET_QUERY);
export const coarsePointer = mediaStore(COARSE_QUERY);

/** Mobile navigation; subscribers hear only changes of the combined value. */
export const mobileNav: Readable<boolean> = (() => {
  const combined = derived([phoneQuery, coarsePointer, tabletQuery], ([p, c, t]) => p || (c && t));
  return readable(false, (set) => {
    let last: boolean | undefined;
    return combined.subscribe((v) => {
      if (v !== last) {
        last = v;
        set(v);
      }
    });
  });
})();
