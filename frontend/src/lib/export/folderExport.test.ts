import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { TrailExportData } from '../commands/types';

// The native side as a log of calls; a test sets `failAt` to make one call fail.
type Call = { cmd: string; args: unknown[] };
const log: Call[] = [];
let failAt: ((c: Call) => string | null) | null = null;
const record = (cmd: string, answer: (...a: never[]) => unknown) =>
  vi.fn(async (...args: unknown[]) => {
    const c = { cmd, args };
    log.push(c);
    const text = failAt?.(c);
    if (text) throw text;
    return (answer as (...a: unknown[]) => unknown)(...args);
  });
let data: TrailExportData;

vi.mock('../commands', () => ({
  exportTrailFolderListIndex: record('index', () => ({
    ...data,
    pages: data.pages.map(({ content_json: _text, ...rest }) => rest),
  })),
  exportTrailFolderPageTexts: record('texts', (ids: string[]) => ids.map((id) => data.pages.find((p) => p.id === id)?.content_json ?? null)),
  exportTrailFolderPrepare: record('prepare', () => null),
  exportTrailFolderWriteBatch: record('batch', () => null),
  // Every image resolves and is copied unless a test fails the copy of one.
  exportTrailFolderCopyImages: record('images', (_dir: string, images: unknown[]) => {
    const at = failCopyAt === null ? -1 : failCopyAt;
    return at >= 0 && at < images.length
      ? { resolved: images.length, copied: at, error: 'copy image: Input/output error' }
      : { resolved: images.length, copied: images.length, error: null };
  }),
}));
let failCopyAt: number | null = null;
vi.mock('../host', () => ({ isHost: () => false, app: {} }));

const { batches, exportTrailsToFolder, inFlight, summaryLine } = await import('./folderExport');

const hash = (i: number) => `${String(i).padStart(4, '0')}abcdefabcdef`;
/** `pages` untrailed pages, every fifth showing an image of its own, of about `size` characters. */
function journal(pages: number, size = 100): TrailExportData {
  return {
    lineages: [{ id: 't1', name: 'garden', mode: 'discrete', parent_id: null, created_at: 'c' }],
    pages: Array.from({ length: pages }, (_, i) => ({
      id: `p${i}`,
      date: `2024-01-${String((i % 28) + 1).padStart(2, '0')}`,
      page_number: i + 1,
      lineage_id: i % 2 ? 't1' : null,
      what_matters_now: null,
      content_json: JSON.stringify({
        type: 'doc',
        content: [
          { type: 'paragraph', content: [{ type: 'text', text: 'w'.repeat(size) }] },
          ...(i % 5 === 0
            ? [{ type: 'paragraph', content: [{ type: 'attachment', attrs: { kind: 'image', blob_hash: hash(i), filename: 'a.png' } }] }]
            : []),
        ],
      }),
      created_at: 'c',
      updated_at: 'u',
    })),
    pins: [],
    skipped_orphan_pin_count: 0,
  };
}
const batchCalls = () => log.filter((c) => c.cmd === 'batch');
const written = () => batchCalls().flatMap((c) => (c.args[1] as { path: string }[]).map((f) => f.path));
/** The images linked by the files of these batched writes, in order, and the images copied. */
const linkedNames = (calls: Call[]) =>
  calls.flatMap((c) => (c.args[1] as { content: string }[]).flatMap((f) => [...f.content.matchAll(/\(\.\.\/images\/([^)]+)\)/g)].map((m) => m[1])));
const copiedNames = () => log.filter((c) => c.cmd === 'images').flatMap((c) => (c.args[1] as { destFilename: string }[]).map((i) => i.destFilename));
/** The export's id and the batch's number that a batched write was sent with. */
const orderOf = (c: Call) => c.args[3] as { exportId: string; seq: number } | undefined;

beforeEach(() => {
  log.length = 0;
  failAt = null;
  failCopyAt = null;
});

describe('the folder export', () => {
  it('writes every file in a few batches, copies the images, and flushes once with the README', async () => {
    data = journal(3000, 600);
    const progress: number[] = [];
    const s = await exportTrailsToFolder('/out', false, (p) => progress.push(p.pageCount));
    expect(s.pageCount).toBe(3000);
    expect(s.imageCount).toBe(600);

    const calls = batchCalls();
    // 3001 files of ~0.7 KB: cut by the byte limit, well under one call per page.
    expect(calls.length).toBeGreaterThan(2);
    expect(calls.length).toBeLessThan(10);
    const paths = written();
    expect(new Set(paths).size).toBe(paths.length);
    expect(paths.length).toBe(3002);
    expect(paths.at(-1)).toBe('README.md');
    // Only the last call (the README alone) asks for the flush, after every image copy; every call
    // is numbered in order within one export, and the images are copied for that export.
    expect(calls.map((c) => c.args[2])).toEqual([...calls.slice(1).map(() => false), true]);
    expect(calls.map((c) => orderOf(c)?.seq)).toEqual(calls.map((_, i) => i));
    const exportId = orderOf(calls[0])!.exportId;
    expect(calls.every((c) => orderOf(c)?.exportId === exportId)).toBe(true);
    // The images are copied while the files are written: each batch's new images once that batch
    // is answered (so before the batch after next is sent), together every linked image once, in
    // the order found, all before the README.
    const copies = log.filter((c) => c.cmd === 'images');
    expect(copies.length).toBeGreaterThan(1);
    expect(log.indexOf(copies[0])).toBeLessThan(log.indexOf(calls[calls.length - 2]));
    expect(log.indexOf(copies.at(-1)!)).toBeLessThan(log.indexOf(calls.at(-1)!));
    const linked = batchCalls()
      .flatMap((c) => (c.args[1] as { content: string }[]).flatMap((f) => [...f.content.matchAll(/\(\.\.\/images\/([^)]+)\)/g)].map((m) => m[1])));
    expect(linked.length).toBe(600);
    expect(copies.flatMap((c) => c.args[1])).toEqual(linked.map((name) => ({ blobHash: name.replace(/\.png$/, ''), destFilename: name })));
    expect(copies.every((c) => c.args[2] === exportId)).toBe(true);

    // The page texts come in parts in building order, each page's once, the next part asked for
    // before the files of the one before are written; every page file holds its text.
    const texts = log.filter((c) => c.cmd === 'texts');
    const asked = texts.flatMap((c) => c.args[0] as string[]);
    expect(new Set(asked).size).toBe(3000);
    expect(asked.length).toBe(3000);
    expect(Math.max(...texts.map((c) => (c.args[0] as string[]).length))).toBeLessThanOrEqual(500);
    expect(log.indexOf(texts[1])).toBeLessThan(log.indexOf(calls[0]));
    const pageFiles = calls.flatMap((c) => c.args[1] as { path: string; content: string }[]).filter((f) => /\d\.md$|\)\.md$/.test(f.path));
    expect(pageFiles.length).toBe(3000);
    expect(pageFiles.every((f) => f.content.includes('w'.repeat(600)))).toBe(true);

    // Progress comes per batch at most (and throttled), ending on every page written.
    expect(progress.length).toBeGreaterThan(0);
    expect(progress.length).toBeLessThanOrEqual(calls.length);
    expect(progress.at(-1)).toBe(3000);
  });

  it('a write failing in the middle of a batch reports the file and what was written before it', async () => {
    data = journal(1200, 1200);
    const all: string[] = [];
    let calls = 0;
    failAt = (c) => {
      if (c.cmd !== 'batch') return null;
      const files = (c.args[1] as { path: string }[]).map((f) => f.path);
      if (++calls < 2) {
        all.push(...files);
        return null;
      }
      // As the native side: a batch of the export after the failed one writes nothing.
      if (calls > 2) return 'an earlier batch of this export failed';
      const bad = files[Math.floor(files.length / 2)];
      all.push(...files.slice(0, files.indexOf(bad)));
      return `${bad}: write file: No space left on device`;
    };
    const e = await exportTrailsToFolder('/out').then(
      () => 'resolved',
      (err) => String(err),
    );
    expect(e).toMatch(/^[^:]+\.md: write file: No space left on device; (\d+) of 1202 files written$/);
    expect(Number(/; (\d+) of/.exec(e)![1])).toBe(all.length);
    // Nothing after the failure: at most the three batches already sent behind it, numbered next
    // in the same export (which the native side then refuses unwritten), no image, no README.
    const sent = batchCalls();
    expect(sent.length).toBeGreaterThanOrEqual(2);
    expect(sent.length).toBeLessThanOrEqual(5);
    expect(sent.map((c) => orderOf(c)?.seq)).toEqual(sent.map((_, i) => i));
    expect(new Set(sent.map((c) => orderOf(c)?.exportId)).size).toBe(1);
    // Only the images of the batch written are copied, and none once the failure is in.
    expect(copiedNames()).toEqual(linkedNames(sent.slice(0, 1)));
    expect(log.filter((c) => c.cmd === 'images').every((c) => log.indexOf(c) < log.indexOf(sent[1]))).toBe(true);
  });

  it('a failing read of page texts stops the export after what was written', async () => {
    data = journal(3000, 600);
    let reads = 0;
    failAt = (c) => (c.cmd === 'texts' && ++reads === 3 ? 'collect page texts: disk I/O error' : null);
    const e = await exportTrailsToFolder('/out').then(
      () => 'resolved',
      (err) => String(err),
    );
    expect(e).toMatch(/^collect page texts: disk I\/O error; (\d+) of 3002 files written$/);
    expect(Number(/; (\d+) of/.exec(e)![1])).toBe(written().length);
    // The images of the batches written are copied, and no others.
    expect(copiedNames().length).toBeGreaterThan(0);
    expect(copiedNames()).toEqual(linkedNames(batchCalls()));
    expect(written()).not.toContain('README.md');
  });

  it('a failing image copy stops the export and names what was copied', async () => {
    data = journal(200);
    failCopyAt = 9;
    const e = await exportTrailsToFolder('/out').then(
      () => 'resolved',
      (err) => String(err),
    );
    expect(e).toBe('copy image: Input/output error; 201 of 202 files written, 9 of 40 images copied');
    expect(written()).not.toContain('README.md');
  });

  it('images without a local file are skipped and reported, not counted', async () => {
    data = journal(20);
    const { exportTrailFolderCopyImages } = await import('../commands');
    vi.mocked(exportTrailFolderCopyImages).mockImplementationOnce(async () => ({ resolved: 3, copied: 2, error: null }));
    const s = await exportTrailsToFolder('/out');
    expect(s.imageCount).toBe(2);
    expect(s.skippedImages).toBe(1);
    expect(log.filter((c) => c.cmd === 'batch').at(-1)!.args[1]).toEqual([
      { path: 'README.md', content: expect.stringMatching(/^image_count: 2$/m) },
    ]);
  });

  it('a failed flush at the end is reported, with the README counted as written', async () => {
    data = journal(10);
    failAt = (c) => (c.cmd === 'batch' && c.args[2] === true ? 'sync export folder: Input/output error' : null);
    await expect(exportTrailsToFolder('/out')).rejects.toBe(
      'sync export folder: Input/output error; 12 of 12 files written, 2 of 2 images copied',
    );
  });
});

describe('cutting the files into batches', () => {
  const f = (path: string, size: number) => ({ path, content: 'x'.repeat(size) });
  it.each([
    ['none', [], 10, 3, []],
    ['under both limits', [f('a', 2), f('b', 2)], 10, 3, [['a', 'b']]],
    ['by count', [f('a', 1), f('b', 1), f('c', 1), f('d', 1)], 10, 3, [['a', 'b', 'c'], ['d']]],
    ['by bytes', [f('a', 6), f('b', 6), f('c', 4)], 10, 3, [['a'], ['b', 'c']]],
    ['a file over the byte limit alone', [f('a', 1), f('big', 50), f('c', 1)], 10, 3, [['a'], ['big'], ['c']]],
  ])('%s', (_, files, bytes, count, want) => {
    expect([...batches(files, bytes, count)].map((b) => b.map((x) => x.path))).toEqual(want);
  });
});

describe('calls in flight', () => {
  it('keeps at most the width waiting, answers in order, and starts nothing after a failure', async () => {
    let waiting = 0;
    let most = 0;
    const started: number[] = [];
    let startedAtFailure = -1;
    const run = async (i: number) => {
      started.push(i);
      waiting++;
      most = Math.max(most, waiting);
      await new Promise((r) => setTimeout(r, (i * 7) % 5));
      waiting--;
      if (i === 12) {
        startedAtFailure = started.length;
        throw `no ${i}`;
      }
      return i * 2;
    };
    expect(await inFlight([0, 1, 2, 3, 4, 5, 6, 7], 3, run)).toEqual([0, 2, 4, 6, 8, 10, 12, 14]);
    expect(most).toBe(3);
    started.length = 0;
    const items = Array.from({ length: 40 }, (_, i) => i);
    const failure = await inFlight(items, 4, run).catch((e) => e);
    expect(failure.error).toBe('no 12');
    expect(started.length).toBe(startedAtFailure);
    expect(failure.results.filter((x: unknown) => x !== undefined).length).toBe(started.length - 1);
  });
});

describe('the summary line', () => {
  const summary = (n: number) => ({ pageCount: n, trailCount: n, imageCount: 0, skippedOrphanPins: n, skippedImages: n, rehomedTrails: n, rehomedPages: n, folderPath: '/x', tookMs: 1 });
  it.each([
    [1, 'exported 1 page across 1 trail; 1 page whose trail is gone went to "untrailed"; 1 trail whose parent is gone went to the top; 1 pin without a page was skipped; 1 image could not be copied'],
    [2, 'exported 2 pages across 2 trails; 2 pages whose trail is gone went to "untrailed"; 2 trails whose parent is gone went to the top; 2 pins without a page were skipped; 2 images could not be copied'],
    [0, 'exported 0 pages across 0 trails'],
  ])('counts %i of each in its own number', (n, want) => expect(summaryLine(summary(n))).toBe(want));
});
