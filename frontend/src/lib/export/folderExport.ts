// Runs the trail export into a folder (or, for the phone build, into one shared zip) through the
// native commands. Any failing write ends the export with that command's text; files already
// written stay where they are.
import * as cmd from '../commands';
import { isHost, app as hostApp } from '../host';
import { buildTrailExport, readme, type BuiltExport } from './trailExport';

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

async function resolveImages(built: BuiltExport): Promise<{ name: string; path: string }[]> {
  const out: { name: string; path: string }[] = [];
  for (const [name, source] of built.images) {
    if ('path' in source) {
      out.push({ name, path: source.path });
      continue;
    }
    const path = await cmd.attachmentLocalSrc(source.hash).catch(() => null);
    if (typeof path === 'string' && path !== '') out.push({ name, path });
  }
  return out;
}

export async function exportTrailsToFolder(
  targetDir: string,
  overwrite = false,
  onProgress?: (p: ExportProgress) => void,
): Promise<ExportSummary> {
  const started = Date.now();
  const data = await cmd.exportTrailFolderListData();
  await cmd.exportTrailFolderPrepare(targetDir, overwrite);
  const built = buildTrailExport(data);
  const total = data.pages?.length ?? 0;
  for (const f of built.files) {
    await cmd.exportTrailFolderWrite(targetDir, f.path, f.content);
    if (f.pagesSoFar !== undefined) onProgress?.({ pageCount: f.pagesSoFar, totalPageCount: total });
  }
  const images = await resolveImages(built);
  let imageCount = 0;
  for (const img of images) {
    if ((await cmd.exportTrailFolderCopyImage(targetDir, img.path, img.name)) === true) imageCount++;
  }
  const trailCount = data.lineages?.length ?? 0;
  const text = readme({
    exportedAt: new Date().toISOString(),
    pageCount: built.pageCount,
    trailCount,
    imageCount,
    version: await programVersion(),
  });
  await cmd.exportTrailFolderWrite(targetDir, 'README.md', text);
  return {
    pageCount: built.pageCount,
    trailCount,
    imageCount,
    skippedOrphanPins: data.skipped_orphan_pin_count ?? 0,
    skippedImages: built.images.size - images.length + built.uncopiableImages,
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

/** The line the settings panel shows after an export. */
export function summaryLine(s: ExportSummary): string {
  const extra: string[] = [];
  if (s.rehomedPages > 0) extra.push(`${s.rehomedPages} pages whose trail is gone went to "untrailed"`);
  if (s.rehomedTrails > 0) extra.push(`${s.rehomedTrails} trails whose parent is gone went to the top`);
  if (s.skippedOrphanPins > 0) extra.push(`${s.skippedOrphanPins} pins without a page were skipped`);
  if (s.skippedImages > 0) extra.push(`${s.skippedImages} images could not be copied`);
  const head = `exported ${s.pageCount} pages across ${s.trailCount} trails`;
  return extra.length ? `${head}; ${extra.join('; ')}` : head;
}
