// A few control faces drawn as line pictures instead of characters. No font the program ships
// has "⎘", "🔗" or "📎", and a system without one that does draws a missing-glyph box in their
// place; the pictures keep the look of those characters with the text's colour and size.
//
//   {#if drawnFace(face)}{@html drawnFace(face)}{:else}{face}{/if}

const picture = (shapes: string) =>
  `<svg class="drawn-face" viewBox="0 0 24 24" width="1em" height="1em" fill="none" stroke="currentColor" stroke-width="2" ` +
  `stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false">${shapes}</svg>`;

const DRAWN: Record<string, string> = {
  // two sheets, one over the other
  '⎘': picture('<rect x="9" y="9" width="11" height="11" rx="2"/><path d="M15 9V6a2 2 0 0 0-2-2H6a2 2 0 0 0-2 2v7a2 2 0 0 0 2 2h3"/>'),
  // two chain links
  '🔗': picture('<path d="M10 14a4.5 4.5 0 0 0 6.4 0l3-3a4.5 4.5 0 0 0-6.4-6.4l-1.2 1.2"/><path d="M14 10a4.5 4.5 0 0 0-6.4 0l-3 3a4.5 4.5 0 0 0 6.4 6.4l1.2-1.2"/>'),
  // a paper clip
  '📎': picture('<path d="M20 11.5l-8 8a5 5 0 0 1-7.1-7.1l8.5-8.5a3.3 3.3 0 0 1 4.7 4.7l-8.5 8.5a1.7 1.7 0 0 1-2.4-2.4l7.8-7.8"/>'),
};

/** The drawing that stands for `face` (an SVG element's markup), or null for a face the fonts draw. */
export function drawnFace(face: string): string | null {
  return DRAWN[face] ?? null;
}
