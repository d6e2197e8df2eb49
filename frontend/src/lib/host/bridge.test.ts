import { afterEach, describe, expect, it } from 'vitest';
import { readReply, send, NOT_A_HOST } from './bridge';
import { listen } from './app';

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
});
