// The phone memory space's lists: the filters it starts with and counts, pins grouped by trail,
// and the trail scope sheet's rows.
import type { Lineage, SharedObject } from '../commands/types';
import { freshFilters, UNTRAILED, type Filters } from '../memory/filters';
import { trailTree } from '../trails/trails';

/** The phone starts on every date (the desktop view's own first month does not apply). */
export const phoneFilters = (): Filters => ({ ...freshFilters(), date: null, dateChosen: false });

/** "filters · {n}": a date filter other than all, a sort other than date, pinned only. */
export function filterCount(f: Filters): number {
  return (f.date && f.date.kind !== 'all' ? 1 : 0) + (f.sort !== 'date' ? 1 : 0) + (f.pinnedOnly ? 1 : 0);
}

export interface PinGroupRow {
  key: string;
  label: string;
  pins: SharedObject[];
}

/** Pins by trail in tree order; "no trail" last but one, then pins whose trail is not listed. */
export function pinsByTrail(pins: readonly SharedObject[], trails: readonly Lineage[]): PinGroupRow[] {
  const byTrail = new Map<string, SharedObject[]>();
  for (const p of pins) {
    const k = p.lineage_id ?? '';
    byTrail.set(k, [...(byTrail.get(k) ?? []), p]);
  }
  const out: PinGroupRow[] = [];
  for (const r of trailTree(trails)) {
    const got = byTrail.get(r.trail.id);
    if (got) out.push({ key: r.trail.id, label: r.trail.name, pins: got });
    byTrail.delete(r.trail.id);
  }
  const none = byTrail.get('');
  byTrail.delete('');
  if (none) out.push({ key: UNTRAILED, label: 'no trail', pins: none });
  const unlisted = [...byTrail.values()].flat();
  if (unlisted.length) out.push({ key: '?', label: 'a trail that is no longer listed', pins: unlisted });
  return out;
}

/** The trail scope sheet's trails matching the typed text (case-insensitive), in tree order. */
export function scopeRows(trails: readonly Lineage[], typed: string): { trail: Lineage; depth: number }[] {
  const q = typed.trim().toLowerCase();
  return trailTree(trails).filter((r) => q === '' || r.trail.name.toLowerCase().includes(q));
}

export const pinCountText = (n: number) => `${n} pin${n === 1 ? '' : 's'}`;
