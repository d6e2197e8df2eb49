import { describe, it, expect, vi } from 'vitest';
import { platformProfile } from './profile';
import { ZipExport, zipExportNote } from './zipExport.svelte';

const ANDROID = 'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0 Mobile Safari/537.36';
const IPHONE = 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Mobile/15E148';
const LINUX = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15';

describe('platform profile', () => {
  it.each([
    // [user agent, inside the framework, profile, zip export, edge back armed]
    [ANDROID, true, 'android', true, false],
    [ANDROID, false, 'default', false, true],
    [IPHONE, true, 'ios', false, true],
    [LINUX, true, 'default', false, true],
    [LINUX, false, 'default', false, true],
  ] as const)('%s, framework %s: %s', (ua, inFramework, name, zip, edge) => {
    const p = platformProfile(ua, inFramework);
    expect([p.name, p.zipExport, p.edgeBackArmed]).toEqual([name, zip, edge]);
  });
});

describe('zip export', () => {
  it.each([
    [{ kind: 'idle' as const }, null],
    [{ kind: 'working' as const }, 'packing every page…'],
    [{ kind: 'done' as const, pageCount: 1 }, '1 page packed into one zip.'],
    [{ kind: 'done' as const, pageCount: 0 }, '0 pages packed into one zip.'],
    [{ kind: 'done' as const, pageCount: 12 }, '12 pages packed into one zip.'],
    [{ kind: 'failed' as const }, 'the export stopped before the zip was ready. try again.'],
  ])('%o reads %s', (state, note) => {
    expect(zipExportNote(state)).toBe(note);
  });

  it('runs one export at a time, and a failure can be tried again', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    let finish: (v: { pageCount: number }) => void = () => {};
    let fail = true;
    const pack = vi.fn(() => (fail ? Promise.reject('export to one zip works on android; here, export to a folder') : new Promise<{ pageCount: number }>((r) => (finish = r))));
    const z = new ZipExport(pack);
    await z.start();
    expect(z.state).toEqual({ kind: 'failed' });
    fail = false;
    const first = z.start();
    void z.start();
    expect(pack).toHaveBeenCalledTimes(2);
    expect(z.state.kind).toBe('working');
    finish({ pageCount: 3 });
    await first;
    expect(z.state).toEqual({ kind: 'done', pageCount: 3 });
  });
});
