// The trail folder export: the whole journal as a folder of Markdown files, one folder per trail
// (nested like the trails), one file per page, the page images in "images/" and a README on top.
// This side composes every name and every file; the native side reads the data in one answer and
// writes what it is given, confined to the chosen folder.
//
// Every page is written. A trail whose parent is gone from the data is written as a top-level
// trail, and a page whose trail is gone goes to "untrailed"; the summary counts both, with the
// pins and images that could not be written, so a partial export never reads as a whole one.
import type { DocNode } from '../doc/types';
import { writeFrontMatter, type FmValue } from '../markdown/frontMatter';
import { escapeText, pageToMarkdown, type MdPin } from '../markdown/write';
import type { TrailExportData } from '../commands/types';

type Trail = TrailExportData['lineages'][number];
type Page = TrailExportData['pages'][number];
type Pin = TrailExportData['pins'][number];

export const UNTRAILED = 'untrailed';
export const IMAGES = 'images';

export interface ExportFile {
  path: string;
  content: string;
  /** Pages written so far, on the files after which progress is reported. */
  pagesSoFar?: number;
}

/** Where an image's bytes come from: a local file, or a blob asked for by its hash. */
export type ImageSource = { path: string } | { hash: string };

export interface BuiltExport {
  files: ExportFile[];
  images: Map<string, ImageSource>;
  pageCount: number;
  /** Trails whose parent is missing from the data, written at the top level. */
  rehomedTrails: number;
  /** Pages whose trail is missing from the data, written under "untrailed". */
  rehomedPages: number;
  /** Image links whose source may not be copied (not a file of the data folder): linked only. */
  uncopiableImages: number;
}

// ---- names

/** A trail's folder base name: lower case, runs of other characters as "-", at most 60. */
export function folderBase(name: string, id: string): string {
  const base = name
    .toLowerCase()
    .replace(/[^a-z0-9-]+/g, '-')
    .replace(/^-+|-+$/g, '')
    .slice(0, 60);
  return base === '' ? id.slice(0, 6) : base;
}

/** Folder names for one set of siblings, in their order; `taken` names are never used. */
export function siblingFolders(trails: { id: string; name: string }[], taken: string[]): string[] {
  const bases = trails.map((t) => folderBase(t.name ?? '', t.id));
  const count = new Map<string, number>();
  for (const n of [...taken, ...bases]) count.set(n.toLowerCase(), (count.get(n.toLowerCase()) ?? 0) + 1);
  const used = new Set(taken.map((n) => n.toLowerCase()));
  return trails.map((t, i) => {
    let name = bases[i];
    if ((count.get(name.toLowerCase()) ?? 0) > 1) name = `${name}__${t.id.slice(0, 6)}`;
    let candidate = name;
    for (let k = 2; used.has(candidate.toLowerCase()); k++) candidate = `${name}-${k}`;
    used.add(candidate.toLowerCase());
    return candidate;
  });
}

/** Dated file names for pages already in order: "date.md", then "date (2).md" and on. */
function datedNames(pages: Page[]): string[] {
  const seen = new Map<string, number>();
  return pages.map((p) => {
    const n = (seen.get(p.date) ?? 0) + 1;
    seen.set(p.date, n);
    return n === 1 ? `${p.date}.md` : `${p.date} (${n}).md`;
  });
}

const byDateThenNumber = (a: Page, b: Page) =>
  a.date < b.date ? -1 : a.date > b.date ? 1 : a.page_number - b.page_number;

// ---- images

/**
 * Whether a path may be handed to the image copy: an absolute path with no "." or ".." step
 * whose file lies in an "images" folder or below a "blobs" folder. The native side checks the
 * same against its real data folder; this keeps paths from other devices' documents from even
 * being sent.
 */
export function isDataImagePath(path: unknown): path is string {
  if (typeof path !== 'string' || path === '' || path.includes('\0') || !path.startsWith('/')) return false;
  const parts = path.split('/').slice(1);
  if (parts.some((p) => p === '' || p === '.' || p === '..')) return false;
  if (parts.length >= 2 && parts[parts.length - 2] === 'images') return true;
  const blobs = parts.lastIndexOf('blobs');
  return blobs >= 0 && blobs < parts.length - 1;
}

const HASH = /^[A-Za-z0-9]{8,128}$/;

function extensionOf(filename: unknown): string {
  const m = typeof filename === 'string' ? /\.([A-Za-z0-9]{1,10})$/.exec(filename) : null;
  return m ? `.${m[1].toLowerCase()}` : '';
}

function lastSegment(path: unknown): string {
  const s = typeof path === 'string' ? path : '';
  return s.split(/[\\/]/).filter((x) => x !== '' && x !== '.' && x !== '..').pop() ?? '';
}

/**
 * The image an image node shows in the export: its file name in "images/" and its source, or
 * only a name when it is linked but not copied. An attachment is named by its full blob hash
 * (two different images never share a name, and a name always means the same bytes); a local
 * image by its file's own name in the data folder's images folder, which is unique there.
 */
export function exportImage(n: DocNode): { name: string; source: ImageSource | null } | null {
  const a = n.attrs ?? {};
  if (n.type === 'attachment') {
    if (a.kind !== 'image') return null;
    const hash = typeof a.blob_hash === 'string' ? a.blob_hash : '';
    if (!HASH.test(hash)) return { name: `image${extensionOf(a.filename)}`, source: null };
    return { name: `${hash}${extensionOf(a.filename)}`, source: { hash } };
  }
  if (n.type === 'localImage') {
    const local = a.localPath;
    if (typeof local === 'string' && local !== '') {
      const name = lastSegment(local) || 'image';
      return { name, source: isDataImagePath(local) ? { path: local } : null };
    }
    return { name: lastSegment(a.src) || 'image', source: null };
  }
  return null;
}

// ---- building

function trailFile(t: Trail, parentId: string | null): string {
  const fm: Record<string, FmValue> = {
    velbrin: 1,
    kind: 'trail',
    lineage_id: t.id,
    parent_id: parentId,
    mode: t.mode || 'discrete',
    name: t.name,
    created_at: t.created_at,
  };
  return `${writeFrontMatter(fm)}# ${escapeText(t.name ?? '')}\n`;
}

/** Every file of the export in writing order, the images to copy and the pages written. */
export function buildTrailExport(data: TrailExportData): BuiltExport {
  const composed = composeTrailExport(data);
  const files = [...composed.files];
  return { ...composed.built, files };
}

/**
 * The export composed one file at a time: `files` yields the files in writing order, building
 * each page's Markdown only when it is asked for, and `built` (its `files` left empty) fills in
 * the images, the pages written and the counts as they go; they are whole once `files` is done.
 * `fileCount` is known at once.
 * A writer can so hand finished files on while the next ones are still being built.
 */
export function composeTrailExport(data: TrailExportData): {
  files: Generator<ExportFile>;
  built: BuiltExport;
  /** How many files `files` yields: every trail's "_trail.md" and every page. */
  fileCount: number;
  /** The pages in the order `files` builds them, one page per file asked for. */
  pages: Page[];
} {
  const trails = data.lineages ?? [];
  const known = new Map(trails.map((t) => [t.id, t]));
  // A parent that is missing (or a loop of parents) leaves the trail at the top level.
  const parentOf = new Map<string, string | null>();
  for (const t of trails) parentOf.set(t.id, t.parent_id && known.has(t.parent_id) ? t.parent_id : null);
  let rehomedTrails = trails.filter((t) => t.parent_id && !known.has(t.parent_id)).length;

  const folder = new Map<string, string>();
  const trailPath = new Map<string, string[]>();
  const childrenOf = (id: string | null) => trails.filter((t) => parentOf.get(t.id) === id && !folder.has(t.id));
  const nameLevel = (parent: string | null, level: Trail[]) => {
    const names = siblingFolders(level, parent === null ? [UNTRAILED, IMAGES] : []);
    level.forEach((t, i) => {
      folder.set(t.id, parent === null ? names[i] : `${folder.get(parent)}/${names[i]}`);
      trailPath.set(t.id, [...(parent === null ? [] : trailPath.get(parent)!), t.name ?? '']);
    });
    for (const t of level) nameLevel(t.id, childrenOf(t.id));
  };
  nameLevel(null, childrenOf(null));
  // Trails in a loop of parents: the first of each loop (in data order) becomes top-level.
  for (let rest = trails.find((t) => !folder.has(t.id)); rest; rest = trails.find((t) => !folder.has(t.id))) {
    parentOf.set(rest.id, null);
    rehomedTrails++;
    const taken = [UNTRAILED, IMAGES, ...trails.filter((t) => parentOf.get(t.id) === null && folder.has(t.id)).map((t) => folder.get(t.id)!)];
    const [name] = siblingFolders([rest], taken);
    folder.set(rest.id, name);
    trailPath.set(rest.id, [rest.name ?? '']);
    nameLevel(rest.id, childrenOf(rest.id));
  }

  const pagesOf = new Map<string | null, Page[]>();
  let rehomedPages = 0;
  for (const p of data.pages ?? []) {
    let key = p.lineage_id ?? null;
    if (key !== null && !known.has(key)) {
      key = null;
      rehomedPages++;
    }
    if (!pagesOf.has(key)) pagesOf.set(key, []);
    pagesOf.get(key)!.push(p);
  }
  const pinsOf = new Map<string, Pin[]>();
  for (const pin of data.pins ?? []) {
    if (!pinsOf.has(pin.source_page_id)) pinsOf.set(pin.source_page_id, []);
    pinsOf.get(pin.source_page_id)!.push(pin);
  }
  for (const list of pinsOf.values()) list.sort((a, b) => a.position - b.position);

  const built: BuiltExport = { files: [], images: new Map(), pageCount: 0, rehomedTrails, rehomedPages, uncopiableImages: 0 };
  const images = built.images;

  const page = (p: Page, path: string, trail: Trail | null): ExportFile => {
    const depth = path.split('/').length - 1;
    const up = '../'.repeat(depth);
    // The writer asks for the link of every image it writes, in document order: those are the
    // images to copy.
    const href = (n: DocNode) => {
      const img = exportImage(n);
      if (!img) return null;
      if (img.source !== null) {
        if (!images.has(img.name)) images.set(img.name, img.source);
      } else if (n.type === 'localImage' && n.attrs?.localPath) {
        built.uncopiableImages++;
      }
      return `${up}${IMAGES}/${encodeURIComponent(img.name)}`;
    };
    const pins = (pinsOf.get(p.id) ?? []) as MdPin[];
    const content = pageToMarkdown(p, trail ? { id: trail.id, name: trail.name } : null, trail ? trailPath.get(trail.id)! : null, pins, true, href);
    built.pageCount++;
    return { path, content };
  };

  // Every file in writing order, each page's still to be built: a trail's "_trail.md" and its
  // pages (by date, then number), then the pages without a trail. `last` marks the last file of
  // a trail and every page without one: those carry the count of pages written so far.
  type Entry = { file: ExportFile; last: boolean } | { page: Page; path: string; trail: Trail | null; last: boolean };
  const entries: Entry[] = [];
  const writingOrder: Page[] = [];
  const addPage = (p: Page, path: string, trail: Trail | null, last: boolean) => {
    entries.push({ page: p, path, trail, last });
    writingOrder.push(p);
  };
  for (const t of trails) {
    const dir = folder.get(t.id)!;
    const pages = [...(pagesOf.get(t.id) ?? [])].sort(byDateThenNumber);
    entries.push({ file: { path: `${dir}/_trail.md`, content: trailFile(t, parentOf.get(t.id) ?? null) }, last: pages.length === 0 });
    if (t.mode === 'continuous' && pages.length > 0) {
      // The living document first, then the pages that were made on the trail before it became
      // one document, named like the pages of a discrete trail.
      addPage(pages[0], `${dir}/_doc.md`, t, pages.length === 1);
      const rest = pages.slice(1);
      datedNames(rest).forEach((name, i) => addPage(rest[i], `${dir}/${name}`, t, i === rest.length - 1));
    } else {
      datedNames(pages).forEach((name, i) => addPage(pages[i], `${dir}/${name}`, t, i === pages.length - 1));
    }
  }
  const loose = [...(pagesOf.get(null) ?? [])].sort(byDateThenNumber);
  datedNames(loose).forEach((name, i) => addPage(loose[i], `${UNTRAILED}/${name}`, null, true));

  // Each file is yielded as soon as it is built, so a page is built only when its file is asked for.
  function* files(): Generator<ExportFile> {
    for (const e of entries) {
      const f = 'file' in e ? e.file : page(e.page, e.path, e.trail);
      if (e.last) f.pagesSoFar = built.pageCount;
      yield f;
    }
  }

  return { files: files(), built, fileCount: entries.length, pages: writingOrder };
}

export function readme(counts: {
  exportedAt: string;
  pageCount: number;
  trailCount: number;
  imageCount: number | string;
  version: string | null;
}): string {
  const fm: Record<string, FmValue> = {
    velbrin: 1,
    kind: 'export',
    exported_at: counts.exportedAt,
    page_count: counts.pageCount,
    trail_count: counts.trailCount,
    image_count: counts.imageCount,
    velbrin_version: counts.version,
  };
  return `${writeFrontMatter(fm)}# velbrin export — ${counts.pageCount} pages across ${counts.trailCount} trails — ${counts.exportedAt.slice(0, 10)}\n`;
}
