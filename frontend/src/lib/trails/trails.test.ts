import { describe, expect, it } from 'vitest';
import { pathText, subtreeIds, trailErrorText, trailTree } from './trails';

const t = (id: string, parent_id: string | null = null) => ({ id, name: id.toUpperCase(), mode: 'discrete', parent_id, created_at: '' });

describe('trail tree', () => {
  const list = [t('b', 'a'), t('a'), t('c', 'b'), t('x', 'gone'), t('d'), t('e', 'a')];
  it('roots in list order, children depth first; a trail whose parent is missing is left out', () => {
    expect(trailTree(list).map((r) => `${r.trail.id}${r.depth}${r.hasChildren ? '+' : ''}`)).toEqual(['a0+', 'b1+', 'c2', 'e1', 'd0']);
  });
  it('paths stop at a missing parent and at a cycle', () => {
    expect(pathText(list, 'c')).toBe('A › B › C');
    expect(pathText(list, 'x')).toBe('X');
    expect(pathText([t('p', 'q'), t('q', 'p')], 'p')).toBe('Q › P');
    expect([...subtreeIds(list, 'a')].sort()).toEqual(['a', 'b', 'c', 'e']);
  });
});

describe('trail rejection texts', () => {
  it.each([
    ['lineage_name_taken', 'a trail named "walks" already exists'],
    ['lineage_name_empty', 'name cannot be empty'],
    ['target_not_found', 'target trail no longer exists'],
    ['cannot_fold_continuous_into_continuous', 'both trails own a single living document. delete one first or move pages individually.'],
    ['poisoned lock: another task failed inside', 'poisoned lock: another task failed inside'],
  ])('%s reads %s', (code, text) => {
    expect(trailErrorText(code, 'walks')).toBe(text);
    expect(trailErrorText(new Error(code), 'walks')).toBe(text);
  });
});
