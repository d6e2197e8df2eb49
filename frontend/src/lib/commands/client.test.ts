import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { currentTransportKind, invokeCommand, resetTransportForTests, transportKindFor } from './client';
import * as cmd from './index';

type W = Record<string, unknown>;
const w = globalThis as unknown as W;

function clearHooks() {
  delete w.__VR_INVOKE__;
  delete w.__DEMO_INVOKE__;
  delete w.webkit;
}

beforeEach(() => {
  clearHooks();
  resetTransportForTests();
});
afterEach(clearHooks);

describe('transport choice', () => {
  const f = () => null;
  it.each([
    [{ __VR_INVOKE__: f, __DEMO_INVOKE__: f }, true, 'vr'],
    [{ __DEMO_INVOKE__: f }, true, 'demo'],
    [{ __VR_INVOKE__: 'not a function', __DEMO_INVOKE__: f }, false, 'demo'],
    [{}, true, 'host'],
    [{}, false, 'mock'],
  ])('%o with host=%s chooses %s', (hooks, host, kind) => {
    expect(transportKindFor(hooks as W, host as boolean)).toBe(kind);
  });

  it('reaches the desktop host through the "velbrin" message handler', async () => {
    const sent: unknown[] = [];
    w.webkit = {
      messageHandlers: {
        velbrin: {
          postMessage: async (t: string) => {
            sent.push(JSON.parse(t));
            return JSON.stringify({ ok: false, error: 'lineage_not_found' });
          },
        },
      },
    };
    await expect(invokeCommand('rename_lineage', { lineageId: 'x', newName: 'y' })).rejects.toBe('lineage_not_found');
    expect(sent).toEqual([{ v: 1, kind: 'invoke', cmd: 'rename_lineage', args: { lineageId: 'x', newName: 'y' } }]);
  });

  it('keeps the first choice: one mock instance, and a hook set later does not take over', async () => {
    await cmd.setSetting('k', 'v');
    const late = vi.fn(() => 'from the hook');
    w.__VR_INVOKE__ = late;
    expect(await cmd.getSetting('k')).toBe('v');
    expect(late).not.toHaveBeenCalled();
    expect(await currentTransportKind()).toBe('mock');
  });

  it('two calls racing the first choice still reach the same mock', async () => {
    await Promise.all([cmd.setSetting('a', '1'), cmd.setSetting('b', '2')]);
    expect([await cmd.getSetting('a'), await cmd.getSetting('b')]).toEqual(['1', '2']);
  });
});

describe('wrappers', () => {
  let calls: [string, Record<string, unknown>][];
  let answer: (name: string) => unknown;
  beforeEach(() => {
    calls = [];
    answer = () => null;
    w.__DEMO_INVOKE__ = async (name: string, args: Record<string, unknown>) => {
      calls.push([name, args]);
      const a = answer(name);
      if (a instanceof Error) throw a.message;
      return a;
    };
  });

  it('send the documented argument objects and defaults', async () => {
    await cmd.savePageContent('p', '{}');
    await cmd.savePageContent('p', '{}', new Uint8Array([1, 255]));
    await cmd.getThread();
    await cmd.getPage(undefined, undefined, 'id');
    await cmd.createLineage('t');
    await cmd.searchPinsForMention('q');
    await cmd.pairNewComplete('qr', 'laptop');
    await cmd.pairExistingStart();
    await cmd.getTrailPinCounts();
    expect(calls).toEqual([
      ['save_page_content', { pageId: 'p', contentJson: '{}', yjsState: null }],
      ['save_page_content', { pageId: 'p', contentJson: '{}', yjsState: [1, 255] }],
      ['get_thread', { limit: 20, offset: 0, orderBy: 'date' }],
      ['get_page', { date: null, pageNumber: null, pageId: 'id' }],
      ['create_lineage', { name: 't', mode: 'discrete', parentId: null }],
      ['search_pins_for_mention', { query: 'q', limit: 50, lineageId: null }],
      ['pair_new_complete', { qrPayload: 'qr', deviceLabel: 'laptop', pollAttempts: 120 }],
      ['pair_existing_start', { ttlSeconds: 300 }],
      ['get_trail_pin_counts', {}],
    ]);
  });

  it('announce trail changes only after success', async () => {
    const heard = vi.fn();
    window.addEventListener('velbrin:trail-mutated', heard);
    answer = (name) => (name === 'rename_lineage' ? new Error('lineage_name_taken') : null);
    await expect(cmd.renameLineage('t', 'x')).rejects.toBe('lineage_name_taken');
    expect(heard).not.toHaveBeenCalled();
    await cmd.updatePinStatus('p', 'closed');
    await cmd.createLineage('not a trail change notice');
    expect(heard).toHaveBeenCalledTimes(1);
    window.removeEventListener('velbrin:trail-mutated', heard);
  });
});
