// The page footer's background-work line: each event of a work reads its figures; a read that
// answers after a later one never moves the line back, a second run of the same work is shown
// from its start, and the line empties when the work ends.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, tick, unmount } from 'svelte';

type P = { running: boolean; done: number; total: number };
const native = vi.hoisted(() => ({ handlers: new Map<string, () => void>() }));
vi.mock('../lib/commands/events', async (actual) => ({
  ...(await actual<typeof import('../lib/commands/events')>()),
  listenNative: vi.fn(async (event: string, handler: () => void) => {
    native.handlers.set(event, handler);
    return () => native.handlers.delete(event);
  }),
}));
const reads = vi.hoisted(() => ({ search: [] as Array<(p: P) => void>, images: [] as Array<(p: P) => void> }));
vi.mock('../lib/commands', async (actual) => ({
  ...(await actual<typeof import('../lib/commands')>()),
  searchReindexProgress: vi.fn(() => new Promise((r) => reads.search.push(r))),
  imageBackfillProgress: vi.fn(() => new Promise((r) => reads.images.push(r))),
}));

import BackgroundWork from './BackgroundWork.svelte';

let shown: ReturnType<typeof mount> | null = null;
beforeEach(() => {
  native.handlers.clear();
  reads.search = [];
  reads.images = [];
});
afterEach(() => {
  if (shown) unmount(shown);
  shown = null;
  document.body.innerHTML = '';
});

const settle = async () => {
  for (let i = 0; i < 5; i++) await tick();
  flushSync();
};

describe('background work in the page footer', () => {
  it('follows the reports in order, shows a second run from its start, and empties when done', async () => {
    const target = document.createElement('div');
    document.body.appendChild(target);
    shown = mount(BackgroundWork, { target });
    await settle();
    const line = () => target.querySelector('[role=status]')!.textContent;
    // nothing runs at mount
    reads.search[0]({ running: false, done: 0, total: 0 });
    reads.images[0]({ running: false, done: 0, total: 0 });
    await settle();
    expect(line()).toBe('');

    const hear = (event: string) => native.handlers.get(event)!();
    hear('search-reindex-progress');
    hear('search-reindex-progress');
    reads.search[2]({ running: true, done: 60, total: 100 });
    reads.search[1]({ running: true, done: 10, total: 100 });
    await settle();
    expect(line()).toBe('rebuilding the search index… 60%');
    hear('image-backfill-progress');
    reads.images[1]({ running: true, done: 1, total: 4 });
    await settle();
    expect(line()).toBe('rebuilding the search index… 60% · preparing images… 25%');

    hear('search-reindex-progress');
    reads.search[3]({ running: false, done: 100, total: 100 });
    await settle();
    expect(line()).toBe('preparing images… 25%');
    // a second run starts over at a smaller figure
    hear('search-reindex-progress');
    reads.search[4]({ running: true, done: 5, total: 100 });
    await settle();
    expect(line()).toBe('rebuilding the search index… 5% · preparing images… 25%');
  });
});
