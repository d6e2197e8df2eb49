import { afterEach, describe, expect, it } from 'vitest';
import { readReply, send, NOT_A_HOST } from './bridge';
import { listen } from './app';
import { currentWindow } from './window';

const w = globalThis as unknown as Record<string, unknown>;
afterEach(() => delete w.webkit);

describe('host bridge', () => {
  it.each([
    [{ ok: true, value: [1] }, [1]],
    ['{"ok":true,"value":"x"}', 'x'],
    [{ ok: true }, null],
  ])('reads the reply %o', (raw, value) => {
    expect(readReply(raw)).toEqual(value);
  });

  it.each([
    [{ ok: false, error: 'relay url has no host' }, 'relay url has no host'],
    ['not json', 'host reply is not JSON'],
    [42, 'host reply is not an object'],
  ])('rejects %o with the text itself', (raw, text) => {
    expect(() => readReply(raw)).toThrow();
    try {
      readReply(raw);
    } catch (e) {
      expect(e).toBe(text);
    }
  });

  it('reports "not a host" outside the shell', async () => {
    await expect(send('app', { op: 'version' })).rejects.toBe(NOT_A_HOST);
  });

  it('reads the reply the shell hands over as the rejection message', async () => {
    const replies: Record<string, unknown> = {
      version: { ok: true, value: '1.2.3' },
      quit: { ok: false, error: 'quitting is not allowed now' },
    };
    w.webkit = {
      messageHandlers: {
        velbrin: {
          postMessage(text: string) {
            const op = JSON.parse(text).op as string;
            if (op === 'gone') return Promise.reject(new Error('the page is gone'));
            return Promise.reject(new Error(JSON.stringify(replies[op])));
          },
        },
      },
    };
    await expect(send('app', { op: 'version' })).resolves.toBe('1.2.3');
    await expect(send('app', { op: 'quit' })).rejects.toBe('quitting is not allowed now');
    await expect(send('app', { op: 'gone' })).rejects.toBe('the page is gone');
  });

  it('keeps one poll outstanding and delivers events in order', async () => {
    const messages: Record<string, unknown>[] = [];
    const polls: ((v: unknown) => void)[] = [];
    w.webkit = {
      messageHandlers: {
        velbrin: {
          postMessage(text: string) {
            const m = JSON.parse(text);
            messages.push(m);
            if (m.kind === 'poll') return new Promise((r) => polls.push(r));
            return Promise.resolve({ ok: true, value: null });
          },
        },
      },
    };
    const got: string[] = [];
    const stopA = await listen('sync-pulled', () => got.push('pulled'));
    await listen('desktop://actions', () => got.push('actions'));
    await Promise.resolve();
    expect(polls.length).toBe(1);
    polls[0]({
      ok: true,
      value: { events: [{ event: 'desktop://actions', payload: null }, { event: 'sync-pulled', payload: null }] },
    });
    await new Promise((r) => setTimeout(r, 0));
    expect(got).toEqual(['actions', 'pulled']);
    expect(polls.length).toBe(2);
    stopA();
    expect(messages.filter((m) => m.kind !== 'poll')).toEqual([
      { v: 1, kind: 'listen', event: 'sync-pulled' },
      { v: 1, kind: 'listen', event: 'desktop://actions' },
      { v: 1, kind: 'unlisten', event: 'sync-pulled' },
    ]);
  });

  it('cuts the minimum window size to the window bounds before it reaches the shell', async () => {
    const sent: unknown[] = [];
    w.webkit = {
      messageHandlers: {
        velbrin: {
          postMessage(text: string) {
            sent.push(JSON.parse(text).size);
            return Promise.resolve({ ok: true, value: null });
          },
        },
      },
    };
    const win = currentWindow();
    const rows: [{ width: number; height: number } | null, unknown][] = [
      [{ width: 360, height: 480 }, { width: 360, height: 480 }],
      [null, null],
      [{ width: -40, height: -1 }, { width: 0, height: 0 }],
      [{ width: 1e9, height: Number.MAX_VALUE }, { width: 1200, height: 820 }],
      [{ width: 359.7, height: 480.2 }, { width: 359, height: 480 }],
    ];
    for (const [size] of rows) await win.setMinSize(size);
    expect(sent).toEqual(rows.map(([, want]) => want));
    for (const bad of [{ width: Number.NaN, height: 1 }, { width: 1, height: Infinity }]) {
      await expect(win.setMinSize(bad)).rejects.toBe('setMinSize: size must be finite numbers');
    }
    expect(sent.length).toBe(rows.length);
  });
});
