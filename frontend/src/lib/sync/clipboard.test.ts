import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { copySecret, SECRET_CLEAR_MS } from './clipboard';

describe('copySecret', () => {
  let board: string;
  let readable: boolean;
  beforeEach(() => {
    vi.useFakeTimers();
    board = '';
    readable = true;
    vi.stubGlobal('navigator', {
      clipboard: {
        writeText: async (t: string) => void (board = t),
        readText: async () => {
          if (!readable) throw new Error('NotAllowedError');
          return board;
        },
      },
    });
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it.each([
    ['still holds the phrase: cleared', null, true, ''],
    ['something else copied since: left alone', 'a grocery list', true, 'a grocery list'],
    ['cannot be read back: cleared', null, false, ''],
  ])('%s', async (_n, copiedLater, canRead, after) => {
    await copySecret('secret words');
    expect(board).toBe('secret words');
    if (copiedLater) board = copiedLater;
    readable = canRead;
    await vi.advanceTimersByTimeAsync(SECRET_CLEAR_MS - 1);
    expect(board).toBe(copiedLater ?? 'secret words');
    await vi.advanceTimersByTimeAsync(1);
    expect(board).toBe(after);
  });
});
