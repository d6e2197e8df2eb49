import { describe, expect, it, vi } from 'vitest';
import { createMockBackend } from './backend';
import { documentText } from './storedDocument';

type Any = Record<string, any>;

function setup() {
  const call = createMockBackend(() => new Date(2025, 2, 4, 9, 30));
  return call as (cmd: string, args?: Any) => Promise<any>;
}

const doc = (...content: Any[]) => JSON.stringify({ type: 'doc', content });
const para = (text: string, attrs: Any = {}) => ({ type: 'paragraph', attrs, content: [{ type: 'text', text }] });

describe('mock backend: pages', () => {
  it('answers the same page for today and numbers a new page of today 2', async () => {
    const call = setup();
    const a = await call('get_or_create_today');
    const b = await call('get_or_create_today');
    expect(a.page.id).toBe(b.page.id);
    expect(a.page.date).toBe('2025-03-04');
    const c = await call('create_new_page', { date: '2025-03-04' });
    expect(c.page.page_number).toBe(2);
    expect(await call('get_page_count_for_date', { date: '2025-03-04' })).toBe(2);
  });

  it('rejects saves of a missing page with the native text', async () => {
    const call = setup();
    await expect(call('save_trail_content', { lineageId: 't', pageId: 'nope', contentJson: '{}' })).rejects.toBe(
      'Query returned no rows',
    );
    await expect(call('load_page_content_for_modal', { pageId: 'nope' })).rejects.toBe('Query returned no rows');
  });

  it('keeps line positions dense through inserts and deletes', async () => {
    const call = setup();
    const { page } = await call('get_or_create_today');
    const l1 = await call('save_line', { pageId: page.id, input: { text: 'one', state: 'open' } });
    await call('save_line', { pageId: page.id, input: { text: 'three', state: 'open' } });
    await call('insert_line_at', { pageId: page.id, position: 2, text: 'two' });
    await call('delete_line', { lineId: l1.id });
    const { lines } = await call('get_page', { pageId: page.id });
    expect(lines.map((l: Any) => [l.position, l.text, l.state])).toEqual([
      [1, 'two', 'settled'],
      [2, 'three', 'open'],
    ]);
  });

  it('finds pages by lines, document text and focus', async () => {
    const call = setup();
    const { page } = await call('get_or_create_today');
    await call('save_page_content', {
      pageId: page.id,
      contentJson: doc(para('The river was high. We waited.'), { type: 'image', attrs: { alt: 'bridge photo' } }),
    });
    const hits = await call('search_pages', { query: 'BRIDGE' });
    expect(hits.map((h: Any) => h.id)).toEqual([page.id]);
    expect(hits[0].preview_lines).toEqual(['The river was high.', 'We waited.', 'bridge photo']);
    expect(await call('search_pages', { query: 'absent' })).toEqual([]);
  });

  it('answers search results a window at a time, with snippets instead of documents', async () => {
    const call = setup();
    for (let i = 0; i < 60; i++) {
      const { page } = await call('create_new_page', { date: '2025-03-04' });
      await call('save_page_content', { pageId: page.id, contentJson: doc(para(`page ${i} of the harbour log`)) });
    }
    const first = await call('search_pages', { query: 'harbour' });
    const rest = await call('search_pages', { query: 'harbour', offset: 50, limit: 50 });
    expect([first.length, rest.length]).toEqual([50, 10]);
    expect(first.every((h: Any) => h.content_json === null && h.snippet.includes('harbour'))).toBe(true);
    expect(new Set([...first, ...rest].map((h: Any) => h.id)).size).toBe(60);
  });
});

describe('mock backend: trails', () => {
  it('renames by the trimmed name and refuses a taken one', async () => {
    const call = setup();
    const a = await call('create_lineage', { name: 'garden' });
    await call('create_lineage', { name: 'kitchen' });
    expect((await call('rename_lineage', { lineageId: a.id, newName: ' garden ' })).name).toBe('garden');
    await expect(call('rename_lineage', { lineageId: a.id, newName: 'kitchen' })).rejects.toBe('lineage_name_taken');
    await expect(call('rename_lineage', { lineageId: a.id, newName: '  ' })).rejects.toBe('lineage_name_empty');
    await expect(call('rename_lineage', { lineageId: 'x', newName: 'y' })).rejects.toBe('lineage_not_found');
  });

  it('folds by the mode rules', async () => {
    const call = setup();
    const disc = await call('create_lineage', { name: 'd' });
    const cont = await call('create_lineage', { name: 'c', mode: 'continuous' });
    const cont2 = await call('create_lineage', { name: 'c2', mode: 'continuous' });
    const child = await call('create_lineage', { name: 'child', parentId: disc.id });
    await expect(call('fold_lineage', { sourceId: disc.id, targetId: disc.id })).rejects.toBe('cannot_fold_into_self');
    await expect(call('fold_lineage', { sourceId: disc.id, targetId: cont.id })).rejects.toBe(
      'cannot_fold_discrete_into_continuous',
    );
    await expect(call('fold_lineage', { sourceId: cont2.id, targetId: cont.id })).rejects.toBe(
      'cannot_fold_continuous_into_continuous',
    );
    await expect(call('fold_lineage', { sourceId: disc.id, targetId: child.id })).rejects.toBe(
      'cannot_fold_into_descendant',
    );
    const { page } = await call('get_or_create_today');
    await call('set_focus_lineage', { pageId: page.id, lineageId: cont.id });
    expect(await call('fold_lineage', { sourceId: cont.id, targetId: disc.id })).toEqual({ pages_moved: 1, pins_moved: 0 });
  });

  it('refuses to move a trail under its own descendant', async () => {
    const call = setup();
    const top = await call('create_lineage', { name: 'top' });
    const mid = await call('create_lineage', { name: 'mid', parentId: top.id });
    await expect(call('set_lineage_parent', { lineageId: top.id, newParentId: mid.id })).rejects.toBe(
      'cannot_move_under_descendant',
    );
    await expect(call('set_lineage_parent', { lineageId: top.id, newParentId: top.id })).rejects.toBe('cannot_self_parent');
  });
});

describe('mock backend: pins', () => {
  it("answers a trail's pins with its ancestors' and the global pins, each once", async () => {
    const call = setup();
    const top = await call('create_lineage', { name: 'top' });
    const sub = await call('create_lineage', { name: 'sub', parentId: top.id });
    const other = await call('create_lineage', { name: 'other' });
    const { page } = await call('get_or_create_today');
    const mk = (lineageId: string | null, content: string) =>
      call('create_pin', { lineageId, sourcePageId: page.id, objectType: 'note', content });
    const g = await mk(null, 'global');
    const t = await mk(top.id, 'top');
    const s = await mk(sub.id, 'sub');
    await mk(other.id, 'other');
    const ids = (await call('get_pins', { lineageId: sub.id })).map((p: Any) => p.id);
    expect(ids).toEqual([g.id, t.id, s.id]);
    expect((await call('get_pins', { lineageId: null })).map((p: Any) => p.id)).toEqual([g.id]);
  });

  it('orphans a pin whose block left the page and reopens it when the block returns', async () => {
    const call = setup();
    const { page } = await call('get_or_create_today');
    const pin = await call('create_pin', { lineageId: null, sourcePageId: page.id, objectType: 'note', content: 'x' });
    const save = (contentJson: string) =>
      call('save_page_content_with_pin_refresh', { pageId: page.id, contentJson, yjsState: null });
    const status = async () => (await call('get_pins', {})).find((p: Any) => p.id === pin.id).status;

    await save(doc(para('kept', { pinId: pin.id, blockTitle: ' Title ' })));
    const after = (await call('get_pins', {}))[0];
    expect([after.status, after.title, JSON.parse(after.content).type]).toEqual(['open', 'Title', 'paragraph']);
    await save(doc(para('gone')));
    expect(await status()).toBe('orphaned');
    await save(doc(para('back', { pinId: pin.id })));
    expect(await status()).toBe('open');
  });

  it('finds the pins that a page refers to as backlinks', async () => {
    const call = setup();
    const { page } = await call('get_or_create_today');
    const other = await call('create_new_page', { date: '2025-03-05' });
    await call('save_page_content', {
      pageId: other.page.id,
      contentJson: doc({ type: 'paragraph', content: [{ type: 'pageRef', attrs: { targetId: page.id } }] }),
    });
    expect((await call('get_backlinks_for_page', { targetPageId: page.id })).map((m: Any) => m.page_id)).toEqual([
      other.page.id,
    ]);
  });
});

describe('mock backend: whole store', () => {
  it('restores an identical store from its own export', async () => {
    const call = setup();
    const { page } = await call('get_or_create_today');
    await call('save_line', { pageId: page.id, input: { text: 'a', state: 'open' } });
    const t = await call('create_lineage', { name: 'trail' });
    await call('create_pin', { lineageId: t.id, sourcePageId: page.id, objectType: 'note', content: 'c' });
    const b = await call('create_block', { pageId: page.id, blockType: 'list' });
    await call('add_block_item', { blockId: b.block.id, text: 'item' });
    await call('set_setting', { key: 'canvas_tone', value: 'dark' });
    await call('mark_onboarding_complete');
    const snap = await call('__demo_export');

    const fresh = setup();
    await fresh('__demo_import', { data: snap });
    expect(await fresh('__demo_export')).toEqual(snap);
    expect((call as unknown as { __demoSnapshot: () => unknown }).__demoSnapshot()).toEqual(snap);
  });

  it('delete_all_data empties everything the native command empties', async () => {
    const call = setup();
    const { page } = await call('get_or_create_today');
    const t = await call('create_lineage', { name: 'trail' });
    await call('create_pin', { lineageId: t.id, sourcePageId: page.id, objectType: 'note', content: 'c' });
    await call('create_block', { pageId: page.id, blockType: 'list' });
    await call('set_setting', { key: 'canvas_tone', value: 'dark' });
    await call('mark_onboarding_complete');
    await call('delete_all_data');
    expect(await call('__demo_export')).toEqual({
      pages: [],
      lines: [],
      pins: [],
      lineages: [],
      blocks: [],
      settings: {},
      onboardingComplete: false,
    });
  });

  it('answers an unknown command with null and a log line', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    expect(await setup()('no_such_command')).toBeNull();
    expect(warn).toHaveBeenCalledWith('Unknown command:', 'no_such_command');
  });
});

describe('document text', () => {
  it.each([
    ['empty', '', ''],
    ['unparsable', 'not json', 'not json'],
    ['attributes', doc(para('a', { blockTitle: '  T  ' }), { type: 'image', attrs: { filename: 'f.png', alt: ' ' } }), 'T a f.png'],
  ])('%s document', (_label, input, text) => {
    expect(documentText(input)).toBe(text);
  });
});
