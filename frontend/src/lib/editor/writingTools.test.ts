import { describe, expect, it } from 'vitest';
import { findInText } from './findReplace';
import { blockActionsFor, convertBlock } from './blockConvert';
import { isAllowedLinkAddress } from '../doc/linkAddress';

describe('find', () => {
  it.each([
    ['İstanbul istanbul', 'stan', [[1, 5], [10, 14]]],
    ['İstanbul istanbul', 'istanbul', [[0, 8], [9, 17]]],
    ['aaa', 'aa', [[0, 2]]],
    ['abAB', 'ab', [[0, 2], [2, 4]]],
  ])('%s / %s', (text, q, want) => expect(findInText(text, q)).toEqual(want));
});

describe('conversions and actions', () => {
  it('flattens a recipe into prefixed paragraphs and keeps the pin id', () => {
    const p = (text?: string) => ({ type: 'paragraph', ...(text ? { content: [{ type: 'text', text }] } : {}) });
    const recipe = { type: 'recipeBlock', attrs: { pinId: 'P' }, content: [p('g'), { type: 'list', content: [{ type: 'listItem', content: [p('a')] }, { type: 'listItem', content: [p('b')] }] }, p('r')] };
    const out = convertBlock(recipe, 'paragraphs')!;
    expect(out.map((n) => n.content!.map((c) => c.text).join(''))).toEqual(['given: g', 'do: a', 'b', 'result: r']);
    expect(out[0].attrs?.pinId).toBe('P');
  });
  it('refuses the retired input and offers only pin on a read-only page', () => {
    expect(() => blockActionsFor({ hasTitle: true } as never)).toThrow(TypeError);
    expect(blockActionsFor({ isBoard: true, hasTitleSlot: false, canPin: true, isEmpty: false, canConvert: true, editable: false })).toEqual(['pin']);
  });
  it.each([
    ['javascript:alert(1)', false],
    ['java\tscript:alert(1)', false],
    ['data:text/html,x', false],
    ['file:///x', false],
    ['HTTPS://a.org', true],
    ['velbrin://page/1', true],
  ])('link address %s', (a, ok) => expect(isAllowedLinkAddress(a)).toBe(ok));
});
