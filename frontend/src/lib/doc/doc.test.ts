import { describe, it, expect, vi } from 'vitest';
import * as Y from 'yjs';
import { Editor, getSchema } from '@tiptap/core';
import { derivedBlockId, derivedBlockIds, fillDerivedIds, randomBlockId, cyrb53, planBlockIds } from './blockIds';
import { hasLegacyNodes, normaliseLegacyNodes } from './legacy';
import emptyDocuments from './empty-documents.json?raw';
import { isEmptyDocument, readStoredDoc, canonicalJson, pageRefLabel, unreadableReason } from './document';
import { DOMSerializer } from '@tiptap/pm/model';
import { documentExtensions } from './schema';
import { editorExtensions } from '../editor/extensions';
import { BLOCK_IDS_PLANNED, BlockId, BlockIdsStep } from './blockIdPlugin';
import { Fragment, Slice, type Node as PMNode } from '@tiptap/pm/model';
import { Step, Transform } from '@tiptap/pm/transform';
import { ID_BEARING } from './blockIds';
import { encodeYDoc, jsonFromYDoc, yDocForPage, yDocFromJson, yDocFromState } from './yjsForm';
import type { DocNode } from './types';

const schema = getSchema(documentExtensions());
const p = (text?: string, attrs?: Record<string, unknown>): DocNode => ({
  type: 'paragraph',
  ...(attrs ? { attrs } : {}),
  ...(text ? { content: [{ type: 'text', text }] } : {}),
});

describe('block ids', () => {
  it('derives the id of "p1:0" and moves on to "#n" after a collision', () => {
    expect(derivedBlockId('p1', [0], 0)).toBe('d1hoy06xtv0a');
    expect(derivedBlockId('p1', [0], 1)).toBe('d' + cyrb53('p1:0#1').toString(36));
    expect(derivedBlockId('p1', [0, 2, 1], 0)).toBe('d' + cyrb53('p1:0.2.1').toString(36));
  });

  it('derives the same ids one page at a time as one block at a time', () => {
    const cases: [string, number[], number][] = [
      ['p1', [0], 0],
      ['p1', [0], 1],
      ['p1', [12, 0, 3], 0],
      ['p1', [7, 1], 11],
      ['', [0], 0],
      ['3f2c9a1e-8b7d-4c6e-9f0a-1b2c3d4e5f60', [104, 2], 0],
      ['seite-ü-😀', [1, 1], 2],
    ];
    for (const [page, path, n] of cases) expect(derivedBlockIds(page)(path, n)).toBe(derivedBlockId(page, path, n));
  });

  it('writes every derived id as the hash in base 36', () => {
    // Enough paths that some hashes have zeros to pad between their two halves.
    for (let i = 0; i < 2000; i++) expect(derivedBlockId('p1', [i], 0)).toBe('d' + cyrb53(`p1:${i}`).toString(36));
  });

  it('draws random ids of 12 base-36 characters', () => {
    const ids = new Set(Array.from({ length: 200 }, randomBlockId));
    expect(ids.size).toBe(200);
    for (const id of ids) expect(id).toMatch(/^[0-9a-z]{12}$/);
  });

  it('fills a stored document and keeps the preferred holder of a duplicate', () => {
    const filled = fillDerivedIds({ type: 'doc', content: [p('a'), p('b', { blockId: 'x' })] }, 'p1');
    expect(filled.content![0].attrs!.blockId).toBe('d1hoy06xtv0a');
    expect(filled.content![1].attrs!.blockId).toBe('x');
    // Nested holders get ids too, and the stored document itself is left as it was.
    const stored = { type: 'doc', content: [{ type: 'list', content: [{ type: 'listItem', content: [p('a'), p('b')] }] }, p('c', { blockId: 'y' })] };
    const before = JSON.stringify(stored);
    const nested = fillDerivedIds(stored, 'p1');
    expect(JSON.stringify(stored)).toBe(before);
    const inner = nested.content![0].content![0].content!;
    expect([nested.content![0], ...inner].map((n) => n.attrs?.blockId)).toEqual([
      derivedBlockId('p1', [0], 0),
      derivedBlockId('p1', [0, 0, 0], 0),
      derivedBlockId('p1', [0, 0, 1], 0),
    ]);
    expect(nested.content![1]).toBe(stored.content[1]);
    // A duplicate keeps its id in the first holder; the next one skips every id in use, also
    // those of holders after it.
    const taken = derivedBlockId('p1', [1], 0);
    const dup = fillDerivedIds({ type: 'doc', content: [p('a', { blockId: 'x' }), p('b', { blockId: 'x' }), p('c', { blockId: taken })] }, 'p1');
    expect(dup.content!.map((n) => n.attrs!.blockId)).toEqual(['x', derivedBlockId('p1', [1], 1), taken]);
    const holders = [
      { path: [0], pos: 0, id: 'x', empty: false },
      { path: [1], pos: 5, id: 'x', empty: false },
      { path: [2], pos: 9, id: 'x', empty: true },
    ];
    const plan = planBlockIds(holders, (_p, n) => (n === 0 ? 'x' : `n${n}`), () => 5);
    expect(plan.map((a) => [a.pos, a.id])).toEqual([[0, 'n1'], [9, 'n2']]);
    // the preferred holder is empty: the first non-empty one keeps the id
    expect(planBlockIds(holders, randomBlockId, () => 9).map((a) => a.pos)).toEqual([5, 9]);
  });
});

describe('legacy conversion', () => {
  const cases: [string, DocNode, DocNode][] = [
    [
      'an ordered list becomes a list of bullet items',
      { type: 'doc', content: [{ type: 'orderedList', attrs: { start: 3 }, content: [{ type: 'listItem', content: [p('a')] }, { type: 'listItem', content: [p('b')] }] }] },
      { type: 'doc', content: [{ type: 'list', content: [{ type: 'listItem', attrs: { marker: 'bullet', checked: false }, content: [p('a')] }, { type: 'listItem', attrs: { marker: 'bullet', checked: false }, content: [p('b')] }] }] },
    ],
    [
      'a task item keeps its checked state',
      { type: 'doc', content: [{ type: 'taskList', content: [{ type: 'taskItem', attrs: { checked: true }, content: [p('t')] }] }] },
      { type: 'doc', content: [{ type: 'list', content: [{ type: 'listItem', attrs: { checked: true, marker: 'task' }, content: [p('t')] }] }] },
    ],
    [
      'an algorithm block is a recipe',
      { type: 'doc', content: [{ type: 'algorithmBlock', content: [p('g'), p('s'), p('r')] }] },
      { type: 'doc', content: [{ type: 'recipeBlock', content: [p('g'), p('s'), p('r')] }] },
    ],
    [
      'three loose paragraphs of a q&a block give two pairs, prefixes cut',
      { type: 'doc', content: [{ type: 'qaBlock', content: [p('Q: one'), p('A: yes'), p('Q: ')] }] },
      { type: 'doc', content: [{ type: 'qaBlock', content: [{ type: 'qaPair', content: [p('one'), p('yes')] }, { type: 'qaPair', content: [p(), p()] }] }] },
    ],
  ];
  it.each(cases)('%s', (_name, input, expected) => {
    expect(hasLegacyNodes(input)).toBe(true);
    expect(normaliseLegacyNodes(input)).toEqual(expected);
  });

  it('leaves a current document unchanged, and says so before converting', () => {
    const doc: DocNode = { type: 'doc', content: [{ type: 'list', content: [{ type: 'listItem', attrs: { marker: 'task', checked: true }, content: [p('x')] }] }] };
    expect(hasLegacyNodes(doc)).toBe(false);
    expect(normaliseLegacyNodes(doc)).toEqual(doc);
    // the very same object: a long current page is walked, not copied
    expect(normaliseLegacyNodes(doc)).toBe(doc);
    // What the conversion would change (or could not read) is never skipped.
    const item = (attrs?: Record<string, unknown>) => ({ type: 'doc', content: [{ type: 'list', content: [{ type: 'listItem', ...(attrs ? { attrs } : {}), content: [p('x')] }] }] });
    expect(hasLegacyNodes(item())).toBe(true);
    expect(hasLegacyNodes(item({ marker: null }))).toBe(true);
    expect(hasLegacyNodes({ type: 'doc', content: [{ type: 'qaBlock', content: [{ type: 'qaPair', content: [p('Q: a'), p('b')] }] }] })).toBe(true);
    expect(hasLegacyNodes({ type: 'doc', content: [{ type: 'paragraph', content: 'text' }] } as unknown as DocNode)).toBe(true);
    expect(hasLegacyNodes({ type: 'doc', content: [null] } as unknown as DocNode)).toBe(true);
  });

  it('copies only the way to a converted node and never changes the document given', () => {
    const kept = { type: 'list', content: [{ type: 'listItem', attrs: { marker: 'task', checked: true }, content: [p('x')] }] };
    const doc: DocNode = {
      type: 'doc',
      content: [p('a'), kept, { type: 'blockquote', content: [p('b'), { type: 'bulletList', content: [{ type: 'listItem', content: [p('c')] }] }] }, p('d')],
    };
    const before = JSON.stringify(doc);
    const out = normaliseLegacyNodes(doc);
    expect(JSON.stringify(doc)).toBe(before);
    expect(out).not.toBe(doc);
    expect(out.content![0]).toBe(doc.content![0]);
    expect(out.content![1]).toBe(kept);
    expect(out.content![3]).toBe(doc.content![3]);
    const quote = out.content![2];
    expect(quote).not.toBe(doc.content![2]);
    expect(quote.content![0]).toBe(doc.content![2].content![0]);
    expect(quote.content![1]).toEqual({ type: 'list', content: [{ type: 'listItem', attrs: { marker: 'bullet', checked: false }, content: [p('c')] }] });
  });
});

describe('reading and emptiness', () => {
  it.each([
    ['', true],
    ['not json', true],
    ['{"type":"doc","content":[]}', true],
    ['{"type":"doc","content":[{"type":"paragraph"}]}', true],
    ['{"type":"doc","content":[{"type":"paragraph","content":[{"type":"localImage","attrs":{"src":"x"}}]}]}', false],
    ['{"type":"doc","content":[{"type":"paragraph","content":[{"type":"attachment","attrs":{"kind":"file"}}]}]}', false],
    ['{"type":"paragraph","content":[{"type":"text","text":"hi"}]}', false],
  ])('%s → empty %s', (stored, empty) => expect(isEmptyDocument(readStoredDoc(stored))).toBe(empty));

  // The native blank-page rule reads the same table: the two must call the same pages empty.
  const shared = JSON.parse(emptyDocuments) as { name: string; stored: string | null; empty: boolean }[];
  it.each(shared)('shared table: $name → empty $empty', ({ stored, empty }) =>
    expect(isEmptyDocument(readStoredDoc(stored))).toBe(empty),
  );

  it('labels page references by trail path', () => {
    const trails = [{ id: 'a', name: 'a' }, { id: 'b', name: 'b', parent_id: 'a' }, { id: 'c', name: 'c', parent_id: 'b' }, { id: 'd', name: 'd', parent_id: 'c', mode: 'continuous' }];
    expect(pageRefLabel({ date: '2025-01-02', what_matters_now: ' w ' }, trails)).toBe('2025-01-02:w');
    expect(pageRefLabel({ date: '2025-01-02', lineage_id: 'c' }, trails)).toBe('a:b:c:2025-01-02');
    expect(pageRefLabel({ date: '2025-01-02', lineage_id: 'd' }, trails)).toBe('a:...:c:d');
  });
});

// Documents as the editor writes them: every declared attribute present, compact.
const FULL: [string, DocNode][] = [
  ['marks and a link', { type: 'doc', content: [{ type: 'paragraph', attrs: { blockId: 'a1', pinId: null }, content: [{ type: 'text', marks: [{ type: 'bold' }], text: 'b' }, { type: 'text', marks: [{ type: 'link', attrs: { href: 'https://x.test', target: '_blank', rel: 'noopener noreferrer nofollow', class: null, title: null } }], text: 'l' }] }] }],
  ['a titled task list', { type: 'doc', content: [{ type: 'list', attrs: { blockTitle: 'todo', pinId: 'pin1', blockId: 'a2' }, content: [{ type: 'listItem', attrs: { marker: 'task', checked: true, blockTitle: null, pinId: null }, content: [{ type: 'paragraph', attrs: { blockId: 'a3', pinId: null }, content: [{ type: 'text', text: 't' }] }] }] }, { type: 'paragraph', attrs: { blockId: 'a4', pinId: null } }] }],
  ['a decision and a day marker', { type: 'doc', content: [{ type: 'dayMarker', attrs: { date: '2025-01-02', whatMatters: 'w' } }, { type: 'decisionBlock', attrs: { blockState: 'superseded', blockStateAt: '2025-01-02', blockId: 'b1', pinId: null, blockTitle: null }, content: [{ type: 'paragraph', attrs: { blockId: 'b2', pinId: null } }, { type: 'paragraph', attrs: { blockId: 'b3', pinId: null } }, { type: 'paragraph', attrs: { blockId: 'b4', pinId: null } }] }, { type: 'paragraph', attrs: { blockId: 'b5', pinId: null } }] }],
  ['references, a chart and a code block', { type: 'doc', content: [{ type: 'paragraph', attrs: { blockId: 'c1', pinId: null }, content: [{ type: 'pageRef', attrs: { targetId: 'p2', labelSnapshot: 'x' } }, { type: 'pinRef', attrs: { pinId: 'q', labelSnapshot: 'y' } }] }, { type: 'chart', attrs: { kind: 'mindmap', source: { central: 'c', branches: [] }, size: null, width: 480, height: null, blockId: 'c2', pinId: null, blockTitle: null } }, { type: 'codeBlock', attrs: { language: 'js', blockId: 'c3', pinId: null, blockTitle: 'snippet' }, content: [{ type: 'text', text: 'let a = 1' }] }, { type: 'paragraph', attrs: { blockId: 'c4', pinId: null } }] }],
];

describe('JSON → editor → JSON', () => {
  it.each(FULL)('%s', (_name, doc) => {
    const editor = new Editor({ extensions: [...documentExtensions(), BlockId.configure({ getPageId: () => 'p1' })], content: doc });
    expect(editor.getJSON()).toEqual(doc);
    editor.destroy();
  });

  it('backfills derived ids on load and gives a split paragraph a fresh random id', () => {
    const editor = new Editor({ extensions: [...documentExtensions(), BlockId.configure({ getPageId: () => 'p1' })], content: { type: 'doc', content: [p('ab')] } });
    editor.view.dispatch(editor.state.tr.setMeta('blockIdLoad', true).setMeta('addToHistory', false));
    expect(editor.getJSON().content![0].attrs!.blockId).toBe('d1hoy06xtv0a');
    editor.commands.setTextSelection(2);
    editor.commands.splitBlock();
    const ids = editor.getJSON().content!.map((n) => n.attrs!.blockId as string);
    expect(ids[0]).toBe('d1hoy06xtv0a');
    expect(ids[1]).toMatch(/^[0-9a-z]{12}$/);
    editor.destroy();
  });
});

describe('a load whose ids were planned first', () => {
  // [what the page holds, whether the trailing paragraph is added in the same batch]
  const docs: [string, DocNode][] = [
    ['paragraphs, one repeated id, one missing', { type: 'doc', content: [p('a', { blockId: 'x' }), p('b', { blockId: 'x' }), { type: 'blockquote', content: [p('c')] }, p('d')] }],
    ['ending in a list: the trailing paragraph comes in the same batch', { type: 'doc', content: [p('a'), { type: 'list', content: [{ type: 'listItem', content: [p('b')] }] }] }],
  ];
  // loads the page as the page editor does, with or without saying that its ids were planned
  const load = (doc: DocNode, planned: boolean) => {
    const editor = new Editor({ element: document.createElement('div'), extensions: editorExtensions({ getPageId: () => 'p1', placeholder: '' }) });
    const node = editor.schema.nodeFromJSON(fillDerivedIds(doc, 'p1'));
    const tr = editor.state.tr.replaceWith(0, editor.state.doc.content.size, node.content).setMeta('addToHistory', false).setMeta('blockIdLoad', true);
    if (planned) tr.setMeta(BLOCK_IDS_PLANNED, true);
    const { transactions } = editor.state.applyTransaction(tr);
    editor.view.dispatch(tr);
    const out = { json: editor.getJSON(), fixes: transactions.filter((t) => t.getMeta('blockIdFix')).length };
    editor.destroy();
    return out;
  };

  it.each(docs)('%s: the same ids as a second plan gives, planned once', (_name, doc) => {
    const once = load(doc, true);
    const twice = load(doc, false);
    expect(once.json).toEqual(twice.json);
    const ids: unknown[] = [];
    const walk = (n: DocNode) => (n.type !== 'doc' && ID_BEARING.has(n.type!) && ids.push(n.attrs?.blockId), n.content?.forEach(walk));
    walk(once.json as DocNode);
    expect(ids.every((id) => typeof id === 'string' && id !== '')).toBe(true);
    expect(new Set(ids).size).toBe(ids.length);
    // only the trailing paragraph, when there is one, is planned after the load
    expect(once.fixes).toBe(once.json.content!.length > doc.content!.length ? 1 : 0);
  });
});

describe('block ids set in one step', () => {
  // ids at every depth: a top-level paragraph, a quote's paragraph, a list in a list item, a
  // table cell's paragraph
  const nested = schema.nodeFromJSON({
    type: 'doc',
    content: [
      p('a'),
      { type: 'blockquote', content: [p('b'), p('c')] },
      { type: 'list', content: [{ type: 'listItem', content: [p('d'), { type: 'list', content: [{ type: 'listItem', content: [p('e')] }] }] }] },
      { type: 'table', content: [{ type: 'tableRow', content: [{ type: 'tableCell', content: [p('f')] }, { type: 'tableCell', content: [p('g')] }] }] },
      p('h'),
    ],
  });
  const holders = (doc: PMNode) => {
    const out: { pos: number; id: string | null }[] = [];
    doc.descendants((n, pos) => void (ID_BEARING.has(n.type.name) && out.push({ pos, id: n.attrs.blockId })));
    return out;
  };

  it('sets what one attribute step per node sets, undoes, maps along and reads back from JSON', () => {
    const changes = holders(nested).map((h, i) => ({ pos: h.pos, id: `n${i}` }));
    expect(changes.length).toBeGreaterThan(10);
    const oneByOne = new Transform(nested);
    for (const c of changes) oneByOne.setNodeAttribute(c.pos, 'blockId', c.id);
    const step = new BlockIdsStep([...changes].reverse());
    const done = step.apply(nested).doc!;
    expect(done.eq(oneByOne.doc)).toBe(true);
    expect(step.getMap().map(7)).toBe(7);
    expect(step.invert(nested).apply(done).doc!.eq(nested)).toBe(true);
    expect(Step.fromJSON(schema, JSON.parse(JSON.stringify(step.toJSON()))).apply(nested).doc!.eq(done)).toBe(true);

    // over a new block in front and the first quote gone, the ids still land on their nodes
    const edit = new Transform(nested).insert(0, schema.nodes.paragraph.create(null, schema.text('new')));
    const quote = edit.doc.child(2);
    const quoteAt = edit.doc.child(0).nodeSize + edit.doc.child(1).nodeSize;
    edit.delete(quoteAt, quoteAt + quote.nodeSize);
    const mapped = step.map(edit.mapping)!;
    const ids = holders(mapped.apply(edit.doc).doc!).map((h) => h.id);
    expect(ids).toEqual([null, 'n0', ...changes.slice(4).map((c) => c.id)]);
    expect(changes.slice(1, 4).every((c) => !ids.includes(c.id))).toBe(true);

    // a position where no node with an id starts fails the step instead of landing elsewhere
    for (const pos of [1, nested.content.size + 5]) expect(new BlockIdsStep([{ pos, id: 'x' }]).apply(nested).failed).toBeTruthy();
  });

  it('a paste of hundreds of blocks gets unique ids in one appended step; undo takes it back and redo brings the same ids', () => {
    const element = document.createElement('div');
    const editor = new Editor({ element, extensions: editorExtensions({ getPageId: () => 'p1', placeholder: '' }), content: { type: 'doc', content: [p('start')] } });
    editor.view.dispatch(editor.state.tr.setMeta('blockIdLoad', true).setMeta('addToHistory', false));
    const before = editor.getJSON();
    const blocks = Fragment.fromArray(Array.from({ length: 400 }, (_, i) => editor.schema.nodes.paragraph.create(null, editor.schema.text(`pasted ${i}`))));
    const tr = editor.state.tr.replaceSelection(new Slice(blocks, 1, 1)).setMeta('paste', true).setMeta('uiEvent', 'paste');
    const { transactions } = editor.state.applyTransaction(tr);
    const fix = transactions.filter((t) => t.getMeta('blockIdFix'));
    expect(fix.map((t) => t.steps.length)).toEqual([1]);
    editor.view.dispatch(tr);
    const ids = holders(editor.state.doc).map((h) => h.id);
    expect(ids.length).toBeGreaterThanOrEqual(400);
    expect(new Set(ids).size).toBe(ids.length);
    expect(ids.every((id) => typeof id === 'string' && /^[0-9a-z]{12}$|^d/.test(id))).toBe(true);
    editor.commands.undo();
    expect(editor.getJSON()).toEqual(before);
    editor.commands.redo();
    expect(holders(editor.state.doc).map((h) => h.id)).toEqual(ids);
    editor.destroy();
  });
});

describe('Yjs form', () => {
  it.each(FULL)('%s round-trips through a version-1 update', (_name, doc) => {
    const bytes = encodeYDoc(yDocFromJson(schema, doc));
    // a version-1 update decodes with the v1 decoder and not as v2
    expect(() => Y.decodeUpdate(Uint8Array.from(bytes))).not.toThrow();
    expect(jsonFromYDoc(schema, yDocFromState(bytes))).toEqual(doc);
  });

  it('rebuilds from the content when the stored state is stale', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const old: DocNode = { type: 'doc', content: [{ type: 'paragraph', attrs: { blockId: 'x', pinId: null }, content: [{ type: 'text', text: 'old' }] }] };
    const now: DocNode = { type: 'doc', content: [{ type: 'paragraph', attrs: { blockId: 'x', pinId: null }, content: [{ type: 'text', text: 'new' }] }] };
    const state = encodeYDoc(yDocFromJson(schema, old));
    expect(jsonFromYDoc(schema, yDocForPage(schema, old, state))).toEqual(old);
    expect(warn).not.toHaveBeenCalled();
    expect(jsonFromYDoc(schema, yDocForPage(schema, now, state))).toEqual(now);
    expect(warn).toHaveBeenCalledOnce();
    expect(canonicalJson({ b: 1, a: [{ d: 1, c: 2 }] })).toBe('{"a":[{"c":2,"d":1}],"b":1}');
  });
});

describe('text direction', () => {
  it('renders every text block with dir="auto" and stores no direction', () => {
    const doc: DocNode = {
      type: 'doc',
      content: [
        p('שלום, עולם!'),
        { type: 'heading', attrs: { level: 2 }, content: [{ type: 'text', text: 'مرحبا' }] },
        { type: 'list', content: [{ type: 'listItem', content: [p('item')] }] },
        { type: 'blockquote', content: [p('quoted')] },
      ],
    };
    const node = schema.nodeFromJSON(doc);
    const host = document.createElement('div');
    host.appendChild(DOMSerializer.fromSchema(schema).serializeFragment(node.content));
    const blocks = [...host.querySelectorAll('p, h1, h2, h3')];
    expect(blocks.map((b) => b.tagName)).toEqual(['P', 'H2', 'P', 'P']);
    for (const b of blocks) expect(b.getAttribute('dir')).toBe('auto');
    expect(JSON.stringify(node.toJSON())).not.toContain('dir');
  });
});

describe('unreadable documents', () => {
  it.each([
    [() => schema.nodeFromJSON({ type: 'doc', content: [{ type: 'hologram' }] }), 'it holds "hologram", which this version does not know'],
    [() => schema.nodeFromJSON({ type: 'doc', content: [{ type: 'paragraph', content: [{ type: 'text', text: 'x', marks: [{ type: 'glow' }] }] }] }), 'it holds "glow", which this version does not know'],
    [() => JSON.parse('{"type":"doc",'), 'its stored text is not a page document'],
    [() => schema.nodeFromJSON({ type: 'doc', content: [{ type: 'qaPair', content: [p('q')] }] }).check(), 'its content does not fit the page format of this version'],
  ])('names the reason (%#)', (read, reason) => {
    let error: unknown = null;
    try {
      read();
    } catch (e) {
      error = e;
    }
    expect(error).not.toBeNull();
    expect(unreadableReason(error)).toBe(reason);
  });
});
