// Trails as the chip shows them: the tree of trails, path texts, and the texts shown for the
// trail commands' rejection codes.
import type { Lineage } from '../commands/types';

export interface TreeRow {
  trail: Lineage;
  depth: number;
  hasChildren: boolean;
}

/** Roots in list order, each followed depth first by its children; orphans are left out. */
export function trailTree(list: readonly Lineage[]): TreeRow[] {
  const ids = new Set(list.map((t) => t.id));
  const kids = new Map<string, Lineage[]>();
  for (const t of list) if (t.parent_id && ids.has(t.parent_id)) kids.set(t.parent_id, [...(kids.get(t.parent_id) ?? []), t]);
  const out: TreeRow[] = [];
  const seen = new Set<string>();
  const visit = (t: Lineage, depth: number) => {
    if (seen.has(t.id)) return;
    seen.add(t.id);
    const children = kids.get(t.id) ?? [];
    out.push({ trail: t, depth, hasChildren: children.length > 0 });
    for (const c of children) visit(c, depth + 1);
  };
  for (const t of list) if (!t.parent_id) visit(t, 0);
  return out;
}

/** The chain from the root down to the trail (a cycle or a missing parent stops the walk). */
export function trailPath(list: readonly Lineage[], id: string | null | undefined): Lineage[] {
  const byId = new Map(list.map((t) => [t.id, t]));
  const out: Lineage[] = [];
  const seen = new Set<string>();
  let cur = id ? byId.get(id) : undefined;
  while (cur && !seen.has(cur.id)) {
    seen.add(cur.id);
    out.unshift(cur);
    cur = cur.parent_id ? byId.get(cur.parent_id) : undefined;
  }
  return out;
}

export const pathText = (list: readonly Lineage[], id: string | null | undefined) =>
  trailPath(list, id)
    .map((t) => t.name)
    .join(' › ');

/** The trail and every trail under it. */
export function subtreeIds(list: readonly Lineage[], id: string): Set<string> {
  const out = new Set([id]);
  let grew = true;
  while (grew) {
    grew = false;
    for (const t of list)
      if (t.parent_id && out.has(t.parent_id) && !out.has(t.id)) {
        out.add(t.id);
        grew = true;
      }
  }
  return out;
}

const TEXTS: Record<string, string> = {
  lineage_name_empty: 'name cannot be empty',
  lineage_not_found: 'trail no longer exists',
  parent_not_found: 'target trail no longer exists',
  target_not_found: 'target trail no longer exists',
  cannot_self_parent: 'cannot move under itself',
  cannot_move_under_descendant: 'cannot move under its own descendant',
  cannot_fold_into_self: 'cannot fold into itself',
  cannot_fold_into_descendant: 'cannot fold into its own descendant',
  cannot_fold_continuous_into_continuous: 'both trails own a single living document. delete one first or move pages individually.',
  cannot_fold_discrete_into_continuous: 'cannot fold a discrete trail into a continuous one',
};

export function rejectionText(e: unknown): string {
  if (typeof e === 'string') return e;
  const m = (e as { message?: unknown } | null)?.message;
  return typeof m === 'string' ? m : String(e);
}

/** The text shown for a trail command's rejection; `tried` fills the name-taken text. */
export function trailErrorText(e: unknown, tried = ''): string {
  const code = rejectionText(e);
  if (code === 'lineage_name_taken') return `a trail named "${tried}" already exists`;
  return TEXTS[code] ?? code;
}
