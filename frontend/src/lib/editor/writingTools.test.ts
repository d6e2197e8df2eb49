import { describe, expect, it } from 'vitest';
import { Editor, Extension, getSchema } from '@tiptap/core';
import { Plugin } from '@tiptap/pm/state';
import { Decoration, DecorationSet } from '@tiptap/pm/view';
import { spawnSync } from 'node:child_process';
import { domPlaces, findInText, findMatches, fold } from './findReplace';
import { staticExtensions } from './extensions';
import { blockActionsFor, convertBlock } from './blockConvert';
import { isAllowedLinkAddress } from '../doc/linkAddress';

describe('find', () => {
  it.each([
    ['İstanbul istanbul', 'stan', [[1, 5], [10, 14]]],
    ['İstanbul istanbul', 'istanbul', [[0, 8], [9, 17]]],
    ['aaa', 'aa', [[0, 2]]],
    ['abAB', 'ab', [[0, 2], [2, 4]]],
    // full folding: "ß" is "ss" both ways, ligatures are their letters, a match never ends inside one
    ['straße STRASSE', 'STRASSE', [[0, 6], [7, 14]]],
    ['straße STRASSE', 'straße', [[0, 6], [7, 14]]],
    ['Straße', 'ẞ', [[4, 5]]],
    ['straße', 'stras', []],
    ['ﬁne FINE', 'fine', [[0, 3], [4, 8]]],
    ['ΣΊΣΥΦΟΣ σίσυφος', 'σίσυφοσ', [[0, 7], [8, 15]]],
    ['kapı KAPI', 'kapı', [[0, 4]]],
  ])('%s / %s', (text, q, want) => expect(findInText(text, q)).toEqual(want));

  it("folds characters alike exactly when Python's full case folding does", () => {
    // Python's str.casefold, over the characters its Unicode version assigns: the ones it changes,
    // and the ranges it assigns (this engine's Unicode may be newer)
    const py = spawnSync('python3', ['-c', [
      'import json, sys, unicodedata',
      'changed, ranges = {}, []',
      'for c in range(0x110000):',
      '    if unicodedata.category(chr(c)) in ("Cn", "Cs", "Co"): continue',
      '    if ranges and ranges[-1][1] == c - 1: ranges[-1][1] = c',
      '    else: ranges.append([c, c])',
      '    if chr(c).casefold() != chr(c): changed[c] = chr(c).casefold()',
      'json.dump({"changed": changed, "ranges": ranges}, sys.stdout)',
    ].join('\n')], { encoding: 'utf8' });
    expect(py.status).toBe(0);
    const { changed, ranges } = JSON.parse(py.stdout) as { changed: Record<string, string>; ranges: [number, number][] };
    const theirs = (c: string) => changed[c.codePointAt(0)!] ?? c;
    const ours = (c: string) => fold(c).text;
    // Every character either side changes, and the characters they fold into: outside these,
    // every character is its own folding on both sides, alone in it.
    const chars = new Set<string>();
    for (const [a, b] of ranges)
      for (let cp = a; cp <= b; cp++) {
        const c = String.fromCodePoint(cp);
        if (c === 'İ' || (theirs(c) === c && ours(c) === c)) continue;
        chars.add(c);
        for (const f of [theirs(c), ours(c)]) if ([...f].length === 1) chars.add(f);
      }
    expect(chars.size).toBeGreaterThan(2000);
    // folding their folding changes nothing here: what folds alike there folds alike here
    expect([...chars].filter((c) => ours(theirs(c)) !== ours(c)).map((c) => `${c}: ${theirs(c)} / ${ours(c)}`)).toEqual([]);
    // and nothing folds alike here that folds apart there
    const there = new Map<string, Set<string>>();
    for (const c of chars) (there.get(ours(c)) ?? there.set(ours(c), new Set()).get(ours(c))!).add(theirs(c));
    expect([...there].filter(([, set]) => set.size > 1).map(([k, set]) => `${k}: ${[...set].join(' ')}`)).toEqual([]);
  }, 30_000);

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

  it("looks the matches' DOM places up as the editor does, past widgets between blocks and inside lists", () => {
    // widgets before the first block, between two blocks and at the end take no room in the document
    const Widgets = Extension.create({
      name: 'testWidgets',
      addProseMirrorPlugins: () => [
        new Plugin({
          props: {
            decorations: (state) =>
              DecorationSet.create(state.doc, [0, state.doc.child(0).nodeSize, state.doc.content.size].map((pos) => Decoration.widget(pos, () => document.createElement('hr')))),
          },
        }),
      ],
    });
    const element = document.createElement('div');
    document.body.append(element);
    const ed = new Editor({
      element,
      extensions: [...staticExtensions(), Widgets],
      content: {
        type: 'doc',
        content: [para(t('one '), t('bold', ['bold'])), { type: 'list', content: [{ type: 'listItem', attrs: { marker: 'bullet', checked: false }, content: [para(t('in a list'))] }] }, para(t('last'))],
      },
    });
    const texts: number[] = [];
    ed.state.doc.descendants((n, pos) => {
      if (n.isText) for (let k = 0; k <= n.nodeSize; k++) texts.push(pos + k);
    });
    for (const side of [1, -1]) {
      const place = domPlaces(ed.view);
      // in order, then once more from the start (a step back)
      for (const pos of [...texts, ...texts.slice(0, 3)]) expect([pos, place(pos, side)]).toEqual([pos, ed.view.domAtPos(pos, side)]);
    }
    ed.destroy();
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
