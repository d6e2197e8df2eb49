// Runs the trail export into a folder (or, for the phone build, into one shared zip) through the
// native commands. Any failing write ends the export with that command's text and a count of what
// was written before it; files already written stay where they are.
import * as cmd from '../commands';
import { isHost, app as hostApp } from '../host';
import { buildTrailExport, composeTrailExport, readme, type BuiltExport, type ExportFile, type ImageSource } from './trailExport';

export interface ExportSummary {
  pageCount: number;
  trailCount: number;
  imageCount: number;
  skippedOrphanPins: number;
  /** Images linked by a page but not copied: no local file, or a source outside the data folder. */
  skippedImages: number;
  rehomedTrails: number;
  rehomedPages: number;
  folderPath: string;
  tookMs: number;
}

export interface ExportProgress {
  pageCount: number;
  totalPageCount: number;
}

async function programVersion(): Promise<string | null> {
  if (!isHost()) return null;
  try {
    const v = await hostApp.version();
    return v === '' ? null : v;
  } catch {
    return null;
  }
}

/** Texts of one call of the batched write: about this many bytes, and at most this many files. */
const BATCH_BYTES = 1 << 20;
const BATCH_FILES = 500;
/** Page texts read in one call, and the calls asked for ahead of the pages being built. */
const TEXT_PART = 500;
const TEXT_PARTS_AHEAD = 2;
/** Blob lookups of the zip export kept in flight at once; the native side runs them one by one. */
const IN_FLIGHT = 16;
/** Batched writes sent before the one before them answered (the native side keeps their order). */
const WRITES_IN_FLIGHT = 4;
/** Progress reaches the panel at most this often. */
const PROGRESS_EVERY_MS = 1000;

/**
 * Runs `run` on every item, in order, with up to `width` calls waiting at once, and answers
 * their results in order. After the first failure nothing more is started; the calls already
 * started are awaited, and the failure is thrown with the results that did arrive.
 */
export async function inFlight<T, R>(
  items: readonly T[],
  width: number,
  run: (item: T) => Promise<R>,
): Promise<R[]> {
  const out: R[] = new Array(items.length);
  let next = 0;
  let failure: { error: unknown } | null = null;
  const lane = async () => {
    while (failure === null && next < items.length) {
      const i = next++;
      try {
        out[i] = await run(items[i]);
      } catch (e) {
        failure ??= { error: e };
      }
    }
  };
  await Promise.all(Array.from({ length: Math.max(1, Math.min(width, items.length)) }, lane));
  if (failure !== null) throw new PartialFailure((failure as { error: unknown }).error, out);
  return out;
}

/** A failure of `inFlight`, with the results that arrived (holes where none did). */
export class PartialFailure<R> {
  constructor(
    readonly error: unknown,
    readonly results: R[],
  ) {}
}

async function resolveImages(built: BuiltExport): Promise<{ name: string; path: string }[]> {
  const entries = [...built.images];
  const paths = await inFlight(entries, IN_FLIGHT, async ([, source]) => {
    if ('path' in source) return source.path;
    return cmd.attachmentLocalSrc(source.hash).catch(() => null);
  });
  const out: { name: string; path: string }[] = [];
  entries.forEach(([name], i) => {
    const path = paths[i];
    if (typeof path === 'string' && path !== '') out.push({ name, path });
  });
  return out;
}

/** The files in order, cut into calls of the batched write; taken from `files` only as needed. */
export function* batches(files: Iterable<ExportFile>, maxBytes = BATCH_BYTES, maxFiles = BATCH_FILES): Generator<ExportFile[]> {
  let cur: ExportFile[] = [];
  let bytes = 0;
  for (const f of files) {
    if (cur.length > 0 && (cur.length >= maxFiles || bytes + f.content.length > maxBytes)) {
      yield cur;
      cur = [];
      bytes = 0;
    }
    cur.push(f);
    bytes += f.content.length;
  }
  if (cur.length > 0) yield cur;
}

/**
 * Resolves in the page's next task, after every pending promise step has run. A message to a
 * channel of its own, not a timer: the webview holds timers back in a window it counts as hidden.
 */
function nextTask(): Promise<void> {
  if (typeof MessageChannel === 'undefined') return new Promise((r) => setTimeout(r, 0));
  return new Promise((resolve) => {
    const ch = new MessageChannel();
    ch.port1.onmessage = () => {
      ch.port1.close();
      resolve();
    };
    ch.port2.postMessage(null);
  });
}

/**
 * Marks the end of each step of an export on the page's performance timeline, as measures named
 * "trail export: <step>", so that a profile or a benchmark can tell where an export's time went.
 */
function stepTimer(): (name: string) => void {
  let from = performance.now();
  return (name) => {
    const now = performance.now();
    try {
      performance.measure(`trail export: ${name}`, { start: from, end: now });
    } catch {
      // a timeline without measures: nothing to mark
    }
    from = now;
  };
}

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e ?? ''));

/**
 * Writes every file of the export in a few batched calls, copies the images of each batch once it
 * is written (while the next ones are) and writes the README last; the native side flushes the
 * export's files to the disk as they come and answers the README once all of them are there. A
 * failure is thrown with its text (the failing file named first) and what was written before it.
 */
export async function exportTrailsToFolder(
  targetDir: string,
  overwrite = false,
  onProgress?: (p: ExportProgress) => void,
): Promise<ExportSummary> {
  const started = Date.now();
  const step = stepTimer();
  // The records without the page texts first; the texts follow in parts, in the order the pages
  // are built, each part asked for while the files of the one before are built.
  // The program's version for the README is asked for at once, so that the end does not wait.
  const version = programVersion();
  const data = await cmd.exportTrailFolderListIndex();
  step('read');
  // The folder is readied while the export is composed and its first texts are asked for.
  const prepared = cmd.exportTrailFolderPrepare(targetDir, overwrite);
  const { files, built, fileCount, pages } = composeTrailExport(data);
  const total = data.pages?.length ?? 0;
  const parts: Promise<{ error: unknown } | null>[] = [];
  const askPart = () => {
    const part = pages.slice(parts.length * TEXT_PART, (parts.length + 1) * TEXT_PART);
    parts.push(
      cmd.exportTrailFolderPageTexts(part.map((p) => p.id)).then(
        (texts) => {
          part.forEach((p, i) => (p.content_json = texts[i] ?? null));
          return null;
        },
        (error: unknown) => ({ error }),
      ),
    );
  };
  // Resolves once the first `count` pages in building order have their texts (or with the failed
  // read); asks for TEXT_PARTS_AHEAD parts beyond them.
  const textsUpTo = async (count: number): Promise<{ error: unknown } | null> => {
    const need = Math.ceil(Math.min(count, pages.length) / TEXT_PART);
    while (parts.length < Math.min(need + TEXT_PARTS_AHEAD, Math.ceil(pages.length / TEXT_PART))) askPart();
    for (let k = 0; k < need; k++) {
      const failed = await parts[k];
      if (failed) return failed;
    }
    return null;
  };
  void textsUpTo(0);
  await prepared;
  let filesWritten = 0;
  let lastReport = -Infinity;
  let pagesSoFar: number | undefined;
  const report = (force: boolean) => {
    if (pagesSoFar === undefined || !onProgress) return;
    const now = Date.now();
    if (!force && now - lastReport < PROGRESS_EVERY_MS) return;
    lastReport = now;
    onProgress({ pageCount: pagesSoFar, totalPageCount: total });
  };
  const stopped = (e: unknown, images?: string): never => {
    const written = `${filesWritten} of ${fileCount + 1} files written`;
    throw `${errorText(e)}; ${images ? `${written}, ${images}` : written}`;
  };

  // The batches are numbered within this export: the native side writes them in that order and
  // nothing after a failed one, so the next batch goes out while the last one is still written.
  const exportId = `${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;
  let seq = 0;
  const order = () => ({ exportId, seq: seq++ });

  // The images are copied while the files are written: those a batch's pages show first, once
  // that batch is written; the native side resolves the blobs and copies them in order. After a
  // failed copy (or write) no more are sent.
  type CopyAnswer = { resolved: number; copied: number; error: unknown } | { thrown: unknown; sent: number };
  const copying: Promise<CopyAnswer>[] = [];
  let copyFailed = false;
  const copyImages = (found: [string, ImageSource][]) => {
    if (found.length === 0 || copyFailed) return;
    const sources = found.map(([destFilename, source]) =>
      'path' in source ? { srcPath: source.path, destFilename } : { blobHash: source.hash, destFilename },
    );
    copying.push(
      cmd.exportTrailFolderCopyImages(targetDir, sources, exportId).then(
        (r): CopyAnswer => {
          if (r.error !== null) copyFailed = true;
          return r;
        },
        (thrown: unknown): CopyAnswer => {
          copyFailed = true;
          return { thrown, sent: sources.length };
        },
      ),
    );
  };
  let imagesFound = 0;
  // The images first shown by the pages built since the last call.
  const newImages = (): [string, ImageSource][] => {
    if (built.images.size === imagesFound) return [];
    const found = [...built.images].slice(imagesFound);
    imagesFound = built.images.size;
    return found;
  };

  const write = async (batch: ExportFile[], images: [string, ImageSource][]) => {
    try {
      await cmd.exportTrailFolderWriteBatch(
        targetDir,
        batch.map((f) => ({ path: f.path, content: f.content })),
        false,
        order(),
      );
    } catch (e) {
      // The failing file is named first in the text; the ones before it in the batch are written.
      const at = batch.findIndex((f) => errorText(e).startsWith(`${f.path}: `));
      filesWritten += Math.max(0, at);
      return { error: e };
    }
    filesWritten += batch.length;
    copyImages(images);
    for (const f of batch) if (f.pagesSoFar !== undefined) pagesSoFar = f.pagesSoFar;
    report(false);
    return null;
  };
  // The batches sent and not yet answered, oldest first; their answers are taken in that order.
  // An export that stops waits for the image copies already sent.
  const writing: Promise<{ error: unknown } | null>[] = [];
  const settle = async (keep: number) => {
    while (writing.length > keep) {
      const failed = await writing.shift()!;
      if (failed) {
        copyFailed = true;
        await Promise.all(copying);
        stopped(failed.error);
      }
    }
  };
  const cut = batches(files);
  for (;;) {
    // The next batch builds at most its own count of pages (beyond the one already built).
    const unread = await textsUpTo(built.pageCount + BATCH_FILES);
    if (unread) {
      // The batches already sent are counted before the export ends.
      await settle(0);
      copyFailed = true;
      await Promise.all(copying);
      stopped(unread.error);
    }
    const next = cut.next();
    if (next.done) break;
    await settle(WRITES_IN_FLIGHT - 1);
    writing.push(write(next.value, newImages()));
    // The call reaches the native side only once the command client's own steps have run: let
    // them run before the next batch is built.
    await nextTask();
  }
  await settle(0);
  report(true);
  step('files');

  let imageCount = 0;
  let resolved = 0;
  let copyError: { error: unknown } | null = null;
  for (const answer of await Promise.all(copying)) {
    if ('thrown' in answer) {
      resolved += answer.sent;
      copyError ??= { error: answer.thrown };
      continue;
    }
    imageCount += answer.copied;
    resolved += answer.resolved;
    if (answer.error !== null) copyError ??= { error: answer.error };
  }
  if (copyError) stopped(copyError.error, `${imageCount} of ${resolved} images copied`);
  step('images');
  const trailCount = data.lineages?.length ?? 0;
  const text = readme({
    exportedAt: new Date().toISOString(),
    pageCount: built.pageCount,
    trailCount,
    imageCount,
    version: await version,
  });
  try {
    await cmd.exportTrailFolderWriteBatch(targetDir, [{ path: 'README.md', content: text }], true, order());
  } catch (e) {
    // The README may be written even though the flush at the end failed.
    if (!errorText(e).startsWith('README.md: ')) filesWritten++;
    stopped(e, `${imageCount} of ${resolved} images copied`);
  }
  step('finish');
  return {
    pageCount: built.pageCount,
    trailCount,
    imageCount,
    skippedOrphanPins: data.skipped_orphan_pin_count ?? 0,
    skippedImages: built.images.size - resolved + built.uncopiableImages,
    rehomedTrails: built.rehomedTrails,
    rehomedPages: built.rehomedPages,
    folderPath: targetDir,
    tookMs: Math.round(Date.now() - started),
  };
}

export async function exportTrailsToZip(): Promise<{ pageCount: number; trailCount: number; imageCount: number }> {
  const data = await cmd.exportTrailFolderListData();
  const built = buildTrailExport(data);
  const images = await resolveImages(built);
  const trailCount = data.lineages?.length ?? 0;
  const text = readme({
    exportedAt: new Date().toISOString(),
    pageCount: built.pageCount,
    trailCount,
    imageCount: 'IMAGE_COUNT_PACKED',
    version: await programVersion(),
  });
  const answer = (await cmd.exportTrailZipShare(
    built.files.map((f) => ({ path: f.path, content: f.content })),
    images.map((i) => ({ srcPath: i.path, destFilename: i.name })),
    { path: 'README.md', content: text },
  )) as unknown;
  const packed = typeof answer === 'number' ? answer : ((answer as { imageCount?: number } | null)?.imageCount ?? 0);
  return { pageCount: built.pageCount, trailCount, imageCount: packed };
}

/** A count with its noun, singular for exactly one ("1 page", "2 pages"). */
const counted = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

/** The line the settings panel shows after an export. */
export function summaryLine(s: ExportSummary): string {
  const extra: string[] = [];
  if (s.rehomedPages > 0) extra.push(`${counted(s.rehomedPages, 'page whose trail is gone', 'pages whose trail is gone')} went to "untrailed"`);
  if (s.rehomedTrails > 0) extra.push(`${counted(s.rehomedTrails, 'trail whose parent is gone', 'trails whose parent is gone')} went to the top`);
  if (s.skippedOrphanPins > 0) extra.push(`${counted(s.skippedOrphanPins, 'pin without a page was', 'pins without a page were')} skipped`);
  if (s.skippedImages > 0) extra.push(`${counted(s.skippedImages, 'image', 'images')} could not be copied`);
  const head = `exported ${counted(s.pageCount, 'page', 'pages')} across ${counted(s.trailCount, 'trail', 'trails')}`;
  return extra.length ? `${head}; ${extra.join('; ')}` : head;
}
