import { describe, expect, it, vi } from 'vitest';
import { TrailStarter, type TrailSteps } from './newTrail';
import { canDeleteEntry, counterText } from './rail';
import type { FocusEntry } from '../page/pageViewState.svelte';

const entry = (id: string, over: Partial<FocusEntry> = {}): FocusEntry => ({
  id,
  date: '2025-02-03',
  page_number: 1,
  what_matters_now: null,
  is_open: true,
  lineage_id: null,
  created_at: '2025-02-03T10:00:00Z',
  isContinuousCanonical: false,
  ...over,
});

describe('the focus rail rules', () => {
  it('deletes only open pages of a discrete day with company', () => {
    const two = [entry('a'), entry('b')];
    // [entry, list, trail mode, deletable]
    const CASES: [FocusEntry, FocusEntry[], string, boolean][] = [
      [two[0], two, 'discrete', true],
      [two[0], [two[0]], 'discrete', false],
      [entry('a', { is_open: false }), two, 'discrete', false],
      [entry('a', { isContinuousCanonical: true }), two, 'discrete', false],
      [two[0], two, 'continuous', false],
    ];
    for (const [e, list, mode, ok] of CASES) expect(canDeleteEntry(e, list, mode)).toBe(ok);
    const nine = Array.from({ length: 9 }, (_, i) => entry(`p${i}`));
    expect(counterText(nine, 'p2')).toBe('3 / 9');
    expect(counterText(nine, 'elsewhere')).toBe('9 pages');
  });
});

describe('starting a trail from a reference', () => {
  function steps(failJoins: number): TrailSteps & { calls: string[] } {
    const calls: string[] = [];
    let n = 0;
    return {
      calls,
      createLineage: vi.fn(async (name: string) => {
        calls.push(`trail ${name}`);
        return { id: `t${++n}` };
      }),
      createNewPage: vi.fn(async () => {
        calls.push('page');
        return { page: { id: `p${++n}` } };
      }),
      setFocusLineage: vi.fn(async (p: string, t: string) => {
        calls.push(`join ${p} ${t}`);
        if (failJoins-- > 0) throw 'database is locked';
      }),
    };
  }

  it('goes on with the trail and page it made when the join failed', async () => {
    const s = steps(1);
    const starter = new TrailStarter(s);
    await expect(starter.start('roses', 'discrete', null)).rejects.toBe('database is locked');
    expect(await starter.start('roses', 'discrete', null)).toEqual({ trailId: 't1', pageId: 'p2' });
    expect(s.calls).toEqual(['trail roses', 'page', 'join p2 t1', 'join p2 t1']);
  });

  it('makes a new trail for another name, and again after a join went through', async () => {
    const s = steps(1);
    const starter = new TrailStarter(s);
    await expect(starter.start('roses', 'discrete', null)).rejects.toBeDefined();
    await starter.start('tulips', 'discrete', null);
    await starter.start('tulips', 'discrete', null);
    expect(s.calls.filter((c) => c.startsWith('trail'))).toEqual(['trail roses', 'trail tulips', 'trail tulips']);
  });
});
