// Helpers over lists of pins shared by the views.
import type { SharedObject } from '../commands/types';

/**
 * Joins lists of pins, keeping the first occurrence of each id: a trail's pins and the pins of
 * its ancestors or the global pins can overlap, and a pin must never show twice.
 */
export function mergePinsById<P extends { id: string }>(...lists: (readonly P[] | null | undefined)[]): P[] {
  const seen = new Set<string>();
  const out: P[] = [];
  for (const list of lists) {
    for (const pin of list ?? []) {
      if (seen.has(pin.id)) continue;
      seen.add(pin.id);
      out.push(pin);
    }
  }
  return out;
}

/** The pin with that id in the list, or null. */
export function findPin(pins: readonly SharedObject[] | null | undefined, id: string): SharedObject | null {
  return (pins ?? []).find((p) => p.id === id) ?? null;
}
