import { describe, expect, it, vi } from 'vitest';
import { displayTitle, familyOf, pinKind, pinToNodes, searchableText, sizeText, snippetOf } from './pinKinds';
import { replacePinned, writePinEdit, type PinWriteSteps } from './writeBack';
import type { DocNode } from '../doc/types';

const pin = (object_type: string, content: string, title: string | null = null) => ({ object_type, content, title });
const doc = (...content: DocNode[]) => JSON.stringify({ type: 'doc', content });
const p = (text: string, attrs?: Record<string, unknown>): DocNode => ({ type: 'paragraph', ...(attrs ? { attrs } : {}), content: [{ type: 'text', text }] });
const list = (marker: string) => ({ type: 'list', content: [{ type: 'listItem', attrs: { marker }, content: [p('a')] }] });

describe('pin kinds', () => {
  it.each([
    ['note', 'plain words', 'text'],
    ['note', '{not json', 'text'],
    ['board', doc(list('task')), 'tasks'],
    ['board', doc(list('ordered')), 'numbered'],
    ['board', doc(list('bullet')), 'list'],
    ['board', doc({ type: 'qaBlock', content: [p('q')] }), 'q&a'],
    ['board', doc({ type: 'chart', attrs: { kind: 'mindmap' } }), 'mindmap'],
    ['board', doc({ type: 'chart', attrs: { kind: 'pie' } }), 'chart'],
    ['board', doc(p('a'), p('b')), 'board'],
    ['board', '{broken', 'board'],
    ['file', '', 'file'],
    ['board', doc({ type: 'localImage', attrs: { src: 'x' } }), 'image'],
    ['board', doc({ type: 'attachment', attrs: { kind: 'file', filename: 'a.pdf' } }), 'file'],
    ['board', doc(p('caption'), { type: 'localImage', attrs: {} }), 'board'],
  ])('%s %s is a %s pin', (type, content, kind) => {
    expect(pinKind(pin(type, content))).toBe(kind);
  });

  it('families group the kinds; unknown kinds have none', () => {
    expect(['tasks', 'outline', 'timeline', 'code', 'image', 'text', 'board'].map(familyOf)).toEqual(['lists', 'structure', 'charts', 'code', 'files', 'text', null]);
  });

  it('titles, snippets and sizes', () => {
    expect(displayTitle(pin('note', 'first line\nsecond'))).toBe('first line');
    expect(displayTitle(pin('note', 'x', '{"type":"doc"}'))).toBe('x');
    expect(displayTitle(pin('note', 'y'.repeat(70)))).toBe('y'.repeat(60) + '…');
    expect(displayTitle(pin('note', '   '))).toBeNull();
    const file = pin('file', doc({ type: 'attachment', attrs: { kind: 'file', filename: 'plan.pdf', size: 1536, blobHash: 'h1' } }));
    expect(displayTitle(file)).toBe('plan.pdf');
    expect(snippetOf(file, new Map([['h1', false]]))).toBe('1.5 KB — not on this device');
    expect(snippetOf(pin('note', 'same'))).toBe('');
    expect([-1, 0, 1023, 1024 * 1024 * 3].map(sizeText)).toEqual(['0 B', '0 B', '1023 B', '3.0 MB']);
    expect(searchableText(pin('board', doc({ ...list('task'), attrs: { blockTitle: ' groceries ' } }), 'week'))).toBe('week groceries a');
  });
});

describe('pin to nodes', () => {
  const stored = pin('board', doc({ type: 'list', attrs: { pinId: 'P', blockId: 'b1' }, content: [{ type: 'listItem', attrs: { marker: 'task', blockId: 'b2' }, content: [{ type: 'paragraph', content: [{ type: 'pinRef', attrs: { pinId: 'Q' } }] }] }] }), 'todo');

  it('drops pin ids (not a reference\'s) and block ids, and gives the title to the titled block', () => {
    const [n] = pinToNodes(stored);
    const text = JSON.stringify(n);
    expect(text).not.toContain('"P"');
    expect(text).not.toContain('blockId');
    expect(text).toContain('"pinId":"Q"');
    expect(n.attrs?.blockTitle).toBe('todo');
    expect(pinToNodes(stored, true)[0].attrs?.pinId).toBe('P');
  });

  it.each([
    ['plain text', ['paragraph']],
    ['{not json', ['paragraph']],
    [JSON.stringify([p('a'), p('b')]), ['paragraph', 'paragraph']],
    [JSON.stringify(p('one')), ['paragraph']],
    ['   ', []],
  ])('%s becomes %j', (content, types) => {
    expect(pinToNodes(pin('note', content)).map((n) => n.type)).toEqual(types);
  });

  it('a title without a titled block goes first, in bold', () => {
    const nodes = pinToNodes(pin('note', 'body', 'head'));
    expect(nodes[0].content?.[0]).toEqual({ type: 'text', text: 'head', marks: [{ type: 'bold' }] });
  });
});

describe('writing a pin edit back', () => {
  const source = JSON.stringify({ type: 'doc', content: [p('keep'), p('one', { pinId: 'P' }), p('mid'), p('two', { pinId: 'P' })] });
  const steps = (over: Partial<PinWriteSteps> = {}) => {
    const log: string[] = [];
    const s: PinWriteSteps = {
      loadPage: async () => source,
      savePage: async (id, json) => void log.push(`page ${id} ${json}`),
      updateRow: async (id, c) => void log.push(`row ${id} ${c}`),
      beforePageWrite: async (id) => void log.push(`before ${id}`),
      pageWritten: (id) => void log.push(`written ${id}`),
      ...over,
    };
    return { s, log };
  };
  const edit = (source_page_id: string | null, editorNode: DocNode | null = null) => ({
    pin: { id: 'P', source_page_id },
    editorNode,
    nodeFn: () => p('new'),
    rowContent: 'new',
    rowTitle: null,
  });

  it('replaces a run of pinned blocks at the place of the first', () => {
    const out = replacePinned(JSON.parse(source), 'P', [p('x', { pinId: 'P' })]);
    expect(out.content?.map((n) => n.content?.[0].text)).toEqual(['keep', 'x', 'mid']);
  });

  it('writes the source page after its saves settled, and not the row', async () => {
    const { s, log } = steps();
    expect(await writePinEdit(edit('pg'), s)).toBe('source');
    expect(log[0]).toBe('before pg');
    expect(log[1]).toContain('"text":"new"');
    expect(log[1]).toContain('"pinId":"P"');
    expect(log.slice(2)).toEqual(['written pg']);
  });

  it.each([
    ['the page write fails', { savePage: async () => Promise.reject('disk is full') }],
    ['the page has unsaved writing', { beforePageWrite: async () => Promise.reject(new Error('unsaved')) }],
    ['the page cannot be read', { loadPage: async () => Promise.reject('no rows') }],
  ])('no result when %s: the row alone would be overwritten later', async (_what, over) => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const { s, log } = steps(over);
    expect(await writePinEdit(edit('pg'), s)).toBeNull();
    expect(log.filter((l) => l.startsWith('row'))).toEqual([]);
  });

  it('the row is written when the page no longer holds the pin, or there is no page', async () => {
    for (const e of [edit(null), { ...edit('pg') }]) {
      const { s, log } = steps(e.pin.source_page_id ? { loadPage: async () => doc(p('other')) } : {});
      expect(await writePinEdit(e, s)).toBe('row');
      expect(log.at(-1)).toBe('row P new');
    }
  });

  it('the open editor is tried first and the stored page only when it refuses', async () => {
    const take = vi.fn(() => true);
    const { s, log } = steps({ editorTake: take });
    expect(await writePinEdit(edit('pg', p('new')), s)).toBe('editor');
    expect(log).toEqual([]);
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const refused = steps({ editorTake: () => false });
    expect(await writePinEdit(edit('pg', p('new')), refused.s)).toBe('source');
  });
});
