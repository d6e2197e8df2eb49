import { beforeEach, describe, expect, it, vi } from 'vitest';
import { Editor } from '@tiptap/core';
import { staticExtensions } from '../editor/extensions';

// The pin commands as the editor reaches them; every call is recorded.
const calls: string[] = [];
vi.mock('../commands', () => ({
  createPin: async (_l: unknown, _p: unknown, type: string) => (calls.push(`create ${type}`), { id: 'NEW' }),
  updatePinContent: async (id: string, content: string) => void calls.push(`update ${id} ${content.includes('"pinId":"NEW"')}`),
  deletePin: async (id: string) => void calls.push(`delete ${id}`),
}));
const { confirmPin, liveBlocks, pinOfBlock, spliceNodeAtPinId } = await import('./editorPins');

const p = (text: string, pinId?: string) => ({ type: 'paragraph', ...(pinId ? { attrs: { pinId } } : {}), content: [{ type: 'text', text }] });
const mount = (...content: object[]) =>
  new Editor({ element: document.body.appendChild(document.createElement('div')), extensions: staticExtensions(false), content: { type: 'doc', content } });
const ids = (e: Editor) => e.getJSON().content!.map((n) => n.attrs?.pinId ?? null);
const texts = (e: Editor) => e.getJSON().content!.map((n) => (n.content?.[0] as { text?: string } | undefined)?.text);

beforeEach(() => {
  calls.length = 0;
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

describe('making a pin from the editor', () => {
  it('marks every source block with the new id and stores the marked blocks', async () => {
    const e = mount(p('one'), p('two'), p('three'));
    const second = e.state.doc.child(0).nodeSize;
    const made = await confirmPin(e, { title: 't', category: 'board', content: 'x', positions: [0, second], lineageId: null, pageId: 'pg' });
    expect(made?.pin.id).toBe('NEW');
    expect(ids(e)).toEqual(['NEW', 'NEW', null]);
    expect(calls).toEqual(['create board', 'update NEW true']);
  });

  it('takes the pin back and says so when no block can carry it', async () => {
    const e = mount(p('one'));
    await expect(confirmPin(e, { title: '', category: 'note', content: 'one', positions: [999], lineageId: null, pageId: 'pg' })).rejects.toThrow();
    expect(calls).toEqual(['create note', 'delete NEW']);
    expect(ids(e)).toEqual([null]);
  });

  it('a block is pinned only by its id, never by equal text', () => {
    const pins = [{ id: 'A', content: 'todo' }] as never[];
    expect(pinOfBlock(pins, null)).toBeNull();
    expect(pinOfBlock(pins, 'B')).toBeNull();
    expect(pinOfBlock(pins, 'A')).toBe(pins[0]);
  });
});

describe('the pin views reaching into the page', () => {
  it('a pin spread over three blocks becomes one run of the new nodes where its first block was', () => {
    const e = mount(p('a', 'P'), p('keep'), p('b', 'P'), p('c', 'P'));
    expect(spliceNodeAtPinId(e, 'P', [p(''), p('new'), p('')])).toBe(true);
    expect(texts(e)).toEqual(['new', 'keep']);
    expect(ids(e)).toEqual(['P', null]);
    expect(spliceNodeAtPinId(e, 'missing', p('x'))).toBe(false);
  });

  it('live blocks: one node alone, several in a document, pin references ignored', () => {
    const live = liveBlocks({ type: 'doc', content: [p('a', 'P'), p('b', 'Q'), p('c', 'P'), { type: 'paragraph', content: [{ type: 'pinRef', attrs: { pinId: 'R' } }] }] });
    expect([...live.keys()]).toEqual(['P', 'Q']);
    expect(live.get('Q')!.type).toBe('paragraph');
    expect(live.get('P')!.content!.length).toBe(2);
  });
});
