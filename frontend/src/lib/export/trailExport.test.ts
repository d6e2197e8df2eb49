import { describe, expect, it } from 'vitest';
import { Parser } from 'commonmark';
import type { TrailExportData } from '../commands/types';
import { buildTrailExport, isDataImagePath, readme, siblingFolders } from './trailExport';

type T = TrailExportData['lineages'][number];
type P = TrailExportData['pages'][number];

const trail = (id: string, name: string, extra: Partial<T> = {}): T => ({
  id,
  name,
  mode: 'discrete',
  parent_id: null,
  created_at: '2024-01-01T00:00:00Z',
  ...extra,
});
const doc = (...content: object[]) => JSON.stringify({ type: 'doc', content });
const para = (text: string) => ({ type: 'paragraph', content: [{ type: 'text', text }] });
const inPara = (node: object) => ({ type: 'paragraph', content: [node] });
const attachment = (hash: string, filename: string) => inPara({ type: 'attachment', attrs: { kind: 'image', blob_hash: hash, filename } });
const local = (localPath: string) => inPara({ type: 'localImage', attrs: { localPath, alt: 'x' } });
let n = 0;
const page = (date: string, lineage: string | null, content = doc(para('hi')), page_number = 1): P => ({
  id: `p${++n}`,
  date,
  page_number,
  lineage_id: lineage,
  what_matters_now: null,
  content_json: content,
  created_at: `${date}T08:00:00Z`,
  updated_at: `${date}T09:00:00Z`,
});
const data = (lineages: T[], pages: P[], extra: Partial<TrailExportData> = {}): TrailExportData => ({
  lineages,
  pages,
  pins: [],
  skipped_orphan_pin_count: 0,
  ...extra,
});
const paths = (d: TrailExportData) => buildTrailExport(d).files.map((f) => f.path);

/** Every image destination the Markdown links to, resolved against the file's folder. */
function imageLinks(path: string, text: string): string[] {
  const out: string[] = [];
  const walker = new Parser().parse(text).walker();
  for (let e = walker.next(); e; e = walker.next()) {
    if (e.entering && e.node.type === 'image') {
      const parts = path.split('/').slice(0, -1);
      for (const seg of decodeURIComponent(e.node.destination ?? '').split('/')) {
        if (seg === '..') parts.pop();
        else parts.push(seg);
      }
      out.push(parts.join('/'));
    }
  }
  return out;
}

describe('trail folder names', () => {
  it.each([
    ['Work and work', [trail('aaaaaa1', 'Work'), trail('bbbbbb2', 'work')], [], ['work__aaaaaa', 'work__bbbbbb']],
    ['a trail named Images', [trail('cccccc3', 'Images')], ['untrailed', 'images'], ['images__cccccc']],
    ['only question marks', [trail('dddddd4', '???')], [], ['dddddd']],
    ['a taken composite name', [trail('eeeeee5', 'a b'), trail('ffffff6', 'a-b')], [], ['a-b__eeeeee', 'a-b__ffffff']],
    ['long names are cut', [trail('gggggg7', 'x'.repeat(80))], [], ['x'.repeat(60)]],
  ])('%s', (_label, trails, taken, want) => {
    expect(siblingFolders(trails, taken)).toEqual(want);
  });
});

describe('buildTrailExport', () => {
  it('names the pages of a day in order and nests sub-trails', () => {
    const d = data(
      [trail('root01', 'Garden'), trail('sub001', 'Beds', { parent_id: 'root01' })],
      [page('2024-01-05', 'root01', undefined, 1), page('2024-01-05', 'root01', undefined, 2), page('2024-01-05', 'root01', undefined, 3), page('2024-01-06', 'sub001')],
    );
    expect(paths(d)).toEqual([
      'garden/_trail.md',
      'garden/2024-01-05.md',
      'garden/2024-01-05 (2).md',
      'garden/2024-01-05 (3).md',
      'garden/beds/_trail.md',
      'garden/beds/2024-01-06.md',
    ]);
    const sub = buildTrailExport(d).files.find((f) => f.path === 'garden/beds/2024-01-06.md')!;
    expect(sub.content).toContain('lineage_path: Garden › Beds');
  });

  it('writes every page of a continuous trail, the earliest as the living document', () => {
    const d = data([trail('cont01', 'Novel', { mode: 'continuous' })], [page('2024-02-03', 'cont01'), page('2024-02-01', 'cont01'), page('2024-02-02', 'cont01')]);
    const built = buildTrailExport(d);
    expect(built.files.map((f) => f.path)).toEqual(['novel/_trail.md', 'novel/_doc.md', 'novel/2024-02-02.md', 'novel/2024-02-03.md']);
    expect(built.files[1].content).toContain('date: 2024-02-01');
    expect(built.pageCount).toBe(3);
    expect(built.files.at(-1)!.pagesSoFar).toBe(3);
  });

  it('writes pages whose trail or parent is missing, and counts them', () => {
    const d = data(
      [trail('orph01', 'Lost', { parent_id: 'gone00' }), trail('loopa1', 'A', { parent_id: 'loopb1' }), trail('loopb1', 'B', { parent_id: 'loopa1' })],
      [page('2024-03-01', 'orph01'), page('2024-03-02', 'gone99'), page('2024-03-03', null), page('2024-03-04', 'loopb1')],
    );
    const built = buildTrailExport(d);
    expect(built.files.map((f) => f.path)).toEqual([
      'lost/_trail.md',
      'lost/2024-03-01.md',
      'a/_trail.md',
      'a/b/_trail.md',
      'a/b/2024-03-04.md',
      'untrailed/2024-03-02.md',
      'untrailed/2024-03-03.md',
    ]);
    expect(built.pageCount).toBe(4);
    expect({ trails: built.rehomedTrails, pages: built.rehomedPages }).toEqual({ trails: 2, pages: 1 });
    // The moved page carries no trail.
    expect(built.files[5].content).not.toContain('lineage_id');
  });

  it('names images by hash and links them from every folder depth', () => {
    const h1 = 'a1b2c3d4e5f60718293a4b5c6d7e8f90';
    const h2 = 'a1b2c3d4ffffffffffffffffffffffff';
    const d = data(
      [trail('root01', 'Top'), trail('sub001', 'Deep', { parent_id: 'root01' }), trail('sub002', 'Deeper', { parent_id: 'sub001' })],
      [
        page('2024-04-01', 'root01', doc(attachment(h1, 'photo.PNG'), local('/home/u/.local/share/velbrin/images/u-1.png'))),
        // Same first 8 hash characters and file name, different image.
        page('2024-04-02', 'sub002', doc(attachment(h2, 'photo.PNG'), attachment(h1, 'other.png'))),
        page('2024-04-03', null, doc(local('/etc/passwd'), local('/data/images/../../etc/shadow'))),
      ],
    );
    const built = buildTrailExport(d);
    expect([...built.images]).toEqual([
      [`${h1}.png`, { hash: h1 }],
      ['u-1.png', { path: '/home/u/.local/share/velbrin/images/u-1.png' }],
      [`${h2}.png`, { hash: h2 }],
    ]);
    expect(built.uncopiableImages).toBe(2);
    const links = built.files.flatMap((f) => imageLinks(f.path, f.content));
    expect(links).toEqual([`images/${h1}.png`, 'images/u-1.png', `images/${h2}.png`, `images/${h1}.png`, 'images/passwd', 'images/shadow']);
  });

  it('writes trail files and a README that CommonMark reads as one heading', () => {
    const built = buildTrailExport(data([trail('root01', '# not *a* heading')], [page('2024-05-01', 'root01')]));
    const trailFile = built.files[0].content;
    expect(trailFile).toMatch(/^---\nvelbrin: 1\nkind: trail\nlineage_id: root01\nmode: discrete\n/);
    const text = readme({ exportedAt: '2024-05-02T10:11:12.345Z', pageCount: 1, trailCount: 1, imageCount: 0, version: null });
    expect(text).toContain('# velbrin export — 1 pages across 1 trails — 2024-05-02\n');
    expect(text).not.toContain('velbrin_version');
    for (const md of [trailFile, text]) {
      const body = md.slice(md.indexOf('\n---\n') + 5);
      const first = new Parser().parse(body).firstChild!;
      expect(first.type).toBe('heading');
    }
    const heading = new Parser().parse(trailFile.slice(trailFile.indexOf('\n---\n') + 5)).firstChild!;
    expect(heading.firstChild?.literal).toBe('# not ');
  });
});

describe('isDataImagePath', () => {
  it.each([
    ['/home/u/.local/share/velbrin/images/a.png', true],
    ['/home/u/.local/share/velbrin/blobs/ab/abcdef', true],
    ['/home/u/images/sub/a.png', false],
    ['/data/images/../secret', false],
    ['relative/images/a.png', false],
    ['/data/blobs', false],
    ['/data/images/', false],
  ])('%s', (path, want) => expect(isDataImagePath(path)).toBe(want));
});
