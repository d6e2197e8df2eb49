import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// The queue's one road out: every save is recorded and answered by `answer`.
const sent: { pageId: string; contentJson: string }[] = [];
let answer: (pageId: string) => string | null = () => null;
vi.mock('../commands', () => ({
  savePageContent: async (pageId: string, contentJson: string) => {
    sent.push({ pageId, contentJson });
    const failure = answer(pageId);
    if (failure) throw failure;
    return null;
  },
  saveTrailContent: async () => null,
}));

const { SaveQueue, saveHealth, retryDelay, saveDelay } = await import('./saveQueue.svelte');

const job = (pageId: string, contentJson = `text of ${pageId}`) => ({ pageId, contentJson, yjsState: null, trailLineageId: null });
const flush = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => {
  vi.useFakeTimers();
  sent.length = 0;
  answer = () => null;
  saveHealth.failing = false;
  saveHealth.attempts = 0;
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => vi.useRealTimers());

describe('save timing', () => {
  it.each([
    [1, 2000],
    [2, 5000],
    [3, 10000],
    [4, 30000],
    [9, 30000],
  ])('retries after %i failed attempt(s) wait %i ms', (attempts, ms) => {
    expect(retryDelay(attempts)).toBe(ms);
  });

  it.each([
    // [burst began, now, delay]: the debounce, shortened so that a save lands 4 s into a burst
    [0, 0, 1000],
    [0, 2500, 1000],
    [0, 3000, 1000],
    [0, 3400, 600],
    [0, 4000, 0],
    [0, 9000, 0],
  ])('a burst since %i ms, a change at %i ms: the save waits %i ms', (since, now, ms) => {
    expect(saveDelay(since, now)).toBe(ms);
  });
});

describe('SaveQueue', () => {
  it('keeps a failed save and retries it after 2, 5 and 10 s; the first success clears the health', async () => {
    const q = new SaveQueue();
    let failures = 3;
    answer = () => (failures-- > 0 ? 'disk is full' : null);
    expect(await q.save(job('a'))).toBe('disk is full');
    expect(saveHealth).toEqual({ failing: true, attempts: 1 });
    expect(q.holds('a')).toBe(true);
    for (const [wait, attempts] of [[2000, 2], [5000, 3]]) {
      await vi.advanceTimersByTimeAsync(wait - 1);
      expect(sent).toHaveLength(attempts - 1);
      await vi.advanceTimersByTimeAsync(1);
      expect(sent).toHaveLength(attempts);
      expect(saveHealth.attempts).toBe(attempts);
    }
    const clear = q.whenClear('a');
    let cleared = false;
    void clear.then(() => (cleared = true));
    await vi.advanceTimersByTimeAsync(10000);
    expect(sent).toHaveLength(4);
    expect(saveHealth).toEqual({ failing: false, attempts: 0 });
    expect(cleared).toBe(true);
    expect(q.holds('a')).toBe(false);
    await vi.advanceTimersByTimeAsync(120000);
    expect(sent).toHaveLength(4);
  });

  it.each([
    ['supersede', (q: InstanceType<typeof SaveQueue>) => q.supersede('a', null)],
    ['forget', (q: InstanceType<typeof SaveQueue>) => q.forget('a')],
  ])('%s drops the kept failure: no retry is sent', async (_name, drop) => {
    const q = new SaveQueue();
    answer = () => 'disk is full';
    await q.save(job('a'));
    drop(q);
    expect(q.holds('a')).toBe(false);
    await vi.advanceTimersByTimeAsync(60000);
    expect(sent).toHaveLength(1);
  });

  it('takes a page that is gone as gone: no retry, the health untouched', async () => {
    const q = new SaveQueue();
    answer = () => 'save failed: Query returned no rows';
    expect(await q.save(job('gone'))).toContain('Query returned no rows');
    expect(saveHealth).toEqual({ failing: false, attempts: 0 });
    expect(q.holds('gone')).toBe(false);
    await vi.advanceTimersByTimeAsync(60000);
    expect(sent).toHaveLength(1);
  });

  it('runs saves one at a time in order; a failure does not stop the ones behind it', async () => {
    const q = new SaveQueue();
    answer = (id) => (id === 'b' ? 'disk is full' : null);
    const outcomes = [q.save(job('a', '1')), q.save(job('b', '2')), q.save(job('a', '3'))];
    expect(q.holds('a') && q.holds('b')).toBe(true);
    expect(await Promise.all(outcomes)).toEqual([null, 'disk is full', null]);
    expect(sent.map((s) => s.contentJson)).toEqual(['1', '2', '3']);
    expect(q.holds('a')).toBe(false);
    expect(q.pendingPages()).toEqual(['b']);
    // retryNow hands the kept failure in at once
    answer = () => null;
    q.retryNow();
    await q.idle();
    await flush();
    expect(sent.map((s) => s.contentJson)).toEqual(['1', '2', '3', '2']);
    expect(q.holds('b')).toBe(false);
  });

  // What an editor opening page "a" must take into account: [steps, unsaved text, last stored text]
  type Step = ['save', string, string | null] | ['forget'] | ['supersede'];
  it.each<[string, Step[], string | null, string | undefined]>([
    ['nothing saved', [], null, undefined],
    ['a save stored', [['save', '1', null]], null, '1'],
    ['a save failing', [['save', '1', 'disk is full']], '1', undefined],
    ['a failing save superseded: its text is still the newest handed in', [['save', '1', 'disk is full'], ['supersede']], '1', undefined],
    ['a stored save, then a failing one', [['save', '1', null], ['save', '2', 'disk is full']], '2', undefined],
    ['a failing save, then a stored one', [['save', '1', 'disk is full'], ['save', '2', null]], null, '2'],
    ['a page that is gone', [['save', '1', 'save failed: Query returned no rows']], null, undefined],
    ['a failing save of a page forgotten', [['save', '1', 'disk is full'], ['forget']], null, undefined],
  ])('%s', async (_name, steps, unsaved, lastStored) => {
    const q = new SaveQueue();
    for (const step of steps) {
      if (step[0] === 'save') {
        const failure = step[2];
        answer = () => failure;
        await q.save(job('a', step[1]));
      } else if (step[0] === 'forget') q.forget('a');
      else q.supersede('a', null);
    }
    expect(q.unsaved('a')?.contentJson ?? null).toBe(unsaved);
    expect(q.lastStored('a')).toBe(lastStored);
    expect(q.unsaved('b')).toBeNull();
  });

  it('counts a save as unsaved from the moment it is handed in until it is stored', async () => {
    const q = new SaveQueue();
    const done = q.save(job('a', '1'));
    expect(q.unsaved('a')?.contentJson).toBe('1');
    await done;
    expect(q.unsaved('a')).toBeNull();
    expect(q.lastStored('a')).toBe('1');
  });
});
