// The page view draws a page first with what a person reads and writes on (the header, the
// what-matters-now line, the page), and brings the rest (laterParts.ts) once that frame is on
// the screen: their module, and building them, would otherwise come before it. A page view made
// again (back from memory) has them at once.
type Parts = typeof import('./laterParts');

let parts = $state<Parts | null>(null);
let asked = false;

export const later = {
  /** The later parts, once their module ran (null before). */
  get parts(): Parts | null {
    return parts;
  },
};

/** Asks for the later parts after the frame being built now has been drawn (once). */
export function loadLaterParts(): void {
  if (asked) return;
  asked = true;
  const load = () =>
    void import('./laterParts')
      .then((m) => (parts = m))
      .catch((e) => {
        asked = false;
        console.error('page view:', e);
      });
  requestAnimationFrame(() => setTimeout(load, 0));
}
