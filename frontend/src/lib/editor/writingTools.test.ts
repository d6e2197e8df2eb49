import { describe, expect, it } from 'vitest';
import { getSchema } from '@tiptap/core';
import { findInText, findMatches } from './findReplace';
import { staticExtensions } from './extensions';
import { blockActionsFor, convertBlock } from './blockConvert';
import { isAllowedLinkAddress } from '../doc/linkAddress';

describe('find', () => {
  it.each([
    ['İstanbul istanbul', 'stan', [[1, 5], [10, 14]]],
    ['İstanbul istanbul', 'istanbul', [[0, 8], [9, 17]]],
    ['aaa', 'aa', [[0, 2]]],
    ['abAB', 'ab', [[0, 2], [2, 4]]],
  ])('%s / %s', (text, q, want) => expect(findInText(text, q)).toEqual(want));

  // over a whole document: each match must cover exactly the matched letters of one text node
  const schema = getSchema(staticExtensions());
  const t = (text: string, marks?: string[]) => ({ type: 'text', text, ...(marks ? { marks: marks.map((type) => ({ type })) } : {}) });
  const para = (...content: object[]) => ({ type: 'paragraph', content });
  const docOf = (...content: object[]) => schema.nodeFromJSON({ type: 'doc', content });
  it.each([
    ['several blocks, case folded', [para(t('Stone one')), para(t('no')), para(t('a STONE'))], 'stone', ['Stone', 'STONE']],
    ['a folding that is longer than its letter, in a later node', [para(t('plain ')), para(t('İstanbul'), t(' istanbul', ['bold']))], 'stan', ['stan', 'stan']],
    ['never across two text nodes', [para(t('ab'), t('cd', ['bold']))], 'bc', []],
    ['never across two blocks', [para(t('ab')), para(t('cd'))], 'bc', []],
    ['inside code with line breaks', [{ type: 'codeBlock', content: [t('let a\nlet b')] }], 'let', ['let', 'let']],
    ['a query with a line break finds nothing', [{ type: 'codeBlock', content: [t('a\nb')] }], 'a\nb', []],
    ['no overlaps', [para(t('aaaa'))], 'aa', ['aa', 'aa']],
  ])('%s', (_label, content, q, want) => {
    const doc = docOf(...content);
    const got = findMatches(doc, q).map((m) => doc.textBetween(m.from, m.to));
    expect(got).toEqual(want);
    // a second query over the same document answers from the same index alike
    expect(findMatches(doc, q).map((m) => doc.textBetween(m.from, m.to))).toEqual(want);
  });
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
