// The phone page header: the trail breadcrumb, the page indicator and the collapse rule.

const SEP = ' › ';
const BREADCRUMB_MAX = 28;

/** The trail name preceded by as many ancestors (nearest first kept) as fit in 28 characters. */
export function breadcrumb(name: string, ancestors: readonly string[]): string {
  if (ancestors.length === 0) return name;
  // ancestors are given root first; the nearest is the last.
  const kept: string[] = [];
  let length = name.length;
  for (let i = ancestors.length - 1; i >= 0; i--) {
    const next = length + SEP.length + ancestors[i].length;
    if (next > BREADCRUMB_MAX) break;
    kept.unshift(ancestors[i]);
    length = next;
  }
  const parts = [...kept, name];
  if (kept.length < ancestors.length) parts.unshift('…');
  return parts.join(SEP);
}

export type PageIndicator = { kind: 'none' } | { kind: 'dots'; count: number; current: number } | { kind: 'count'; text: string };

export function pageIndicator(count: number, ordinal: number): PageIndicator {
  if (count <= 1) return { kind: 'none' };
  const current = Math.min(Math.max(1, ordinal), count);
  if (count <= 8) return { kind: 'dots', count, current };
  return { kind: 'count', text: `${current} / ${count}` };
}

/** Collapses at 24 px of scroll, expands at 8 px or less, keeps its state in between. */
export function headerCollapsed(was: boolean, scrollTop: number): boolean {
  if (scrollTop >= 24) return true;
  if (scrollTop <= 8) return false;
  return was;
}

/** The toast after a pin: the first on the trail, or how many it joins. */
export function pinToast(trail: string, others: number): string {
  const named = `${/^the\b/i.test(trail) ? '' : 'the '}${trail}${/trail$/i.test(trail) ? '' : ' trail'}`;
  if (others <= 0) return `the first pin on ${named}`;
  return `joins ${others} ${others === 1 ? 'pin' : 'pins'} on ${named}`;
}
