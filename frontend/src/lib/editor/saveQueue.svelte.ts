// One queue for every save of page writing in the front end. Saves run one at a time in the
// order they were handed in; a failed save does not stop the ones behind it. A failed save is
// kept (target, page, text) and tried again with a growing delay until it succeeds, a newer
// save of the same page replaces it, the page is forgotten, or the page turns out to be gone.
// The editor may have moved on to another page or been destroyed meanwhile: the writing is
// still saved.
//
// `saveHealth` is reactive state: read `saveHealth.failing` where the alert is drawn.

import { savePageContent, saveTrailContent } from '../commands';

export interface SaveHealth {
  failing: boolean;
  attempts: number;
}

export const saveHealth: SaveHealth = $state({ failing: false, attempts: 0 });

export const NO_ROWS = 'Query returned no rows';

/** The editor saves this long after the last change... */
export const SAVE_DEBOUNCE_MS = 1000;
/** ...but never later than this after the first change not yet saved, however long typing goes on. */
export const SAVE_MAX_WAIT_MS = 4000;

/** Delay of the save timer started at `now` for a burst of changes that began at `since`. */
export function saveDelay(since: number, now: number): number {
  return Math.min(SAVE_DEBOUNCE_MS, Math.max(0, since + SAVE_MAX_WAIT_MS - now));
}

export interface SaveJob {
  pageId: string;
  contentJson: string;
  yjsState: number[] | null;
  /** Set for a continuous trail's document: the save goes to the trail. */
  trailLineageId: string | null;
  /** Told about the outcome of this job and of every retry of it. */
  onSaved?: (job: SaveJob) => void;
}

/** 1 failed attempt → 2 s, 2 → 5 s, 3 → 10 s, then every 30 s. */
export function retryDelay(attempts: number): number {
  return attempts <= 1 ? 2000 : attempts === 2 ? 5000 : attempts === 3 ? 10000 : 30000;
}

const keyOf = (j: Pick<SaveJob, 'pageId' | 'trailLineageId'>) => `${j.trailLineageId ?? ''}\u0000${j.pageId}`;

function send(job: SaveJob): Promise<unknown> {
  return job.trailLineageId
    ? saveTrailContent(job.trailLineageId, job.pageId, job.contentJson)
    : savePageContent(job.pageId, job.contentJson, job.yjsState);
}

export class SaveQueue {
  private tail: Promise<void> = Promise.resolve();
  private failed = new Map<string, SaveJob>();
  private retryTimer: ReturnType<typeof setTimeout> | null = null;
  private seq = new Map<string, number>();
  /** Saves handed in and not yet finished, by page id. */
  private running = new Map<string, number>();
  private clearWaiters: { pageId: string; resolve: () => void }[] = [];
  /**
   * The last job handed in for each page while it is not stored yet (queued, running, kept for a
   * retry). Saves run in the order they are handed in, so its text is what the store ends with.
   */
  private newest = new Map<string, SaveJob>();
  /** The text this queue last stored for each page. */
  private stored = new Map<string, string>();

  /** Runs the save after the ones already queued; resolves with the error text or null. */
  save(job: SaveJob): Promise<string | null> {
    const key = keyOf(job);
    const mine = (this.seq.get(key) ?? 0) + 1;
    this.seq.set(key, mine);
    this.newest.set(job.pageId, job);
    this.failed.delete(key);
    this.running.set(job.pageId, (this.running.get(job.pageId) ?? 0) + 1);
    const run = this.tail.then(() => this.run(job, key, mine));
    this.tail = run.then(() => undefined);
    return run.finally(() => {
      const n = (this.running.get(job.pageId) ?? 1) - 1;
      if (n > 0) this.running.set(job.pageId, n);
      else this.running.delete(job.pageId);
      this.wakeClear();
    });
  }

  private async run(job: SaveJob, key: string, mine: number): Promise<string | null> {
    try {
      await send(job);
    } catch (e) {
      const text = typeof e === 'string' ? e : e instanceof Error ? e.message : String(e);
      if (text.includes(NO_ROWS)) {
        console.warn('left a page that is gone:', text);
        this.drop(job.pageId, job);
        return text;
      }
      console.error('save failed:', text);
      saveHealth.failing = true;
      saveHealth.attempts += 1;
      // only the newest save of a page is worth retrying
      if (this.seq.get(key) === mine) this.failed.set(key, job);
      this.scheduleRetry();
      return text;
    }
    if (this.failed.size === 0 && saveHealth.failing) {
      saveHealth.failing = false;
      saveHealth.attempts = 0;
    }
    this.stored.set(job.pageId, job.contentJson);
    if (this.newest.get(job.pageId) === job) this.newest.delete(job.pageId);
    job.onSaved?.(job);
    return null;
  }

  private scheduleRetry() {
    if (this.retryTimer !== null || this.failed.size === 0) return;
    this.retryTimer = setTimeout(() => this.retryNow(), retryDelay(saveHealth.attempts));
  }

  /** Hands every kept failure in again at once (the shell is about to close). */
  retryNow() {
    if (this.retryTimer !== null) clearTimeout(this.retryTimer);
    this.retryTimer = null;
    const jobs = [...this.failed.values()];
    this.failed.clear();
    for (const j of jobs) void this.save(j);
  }

  /** A newer text of this page is on its way (the editor's debounce): drop the kept failure. */
  supersede(pageId: string, trailLineageId: string | null) {
    this.failed.delete(keyOf({ pageId, trailLineageId }));
    this.cancelIfIdle();
  }

  /** The page was deleted: nothing of it is saved any more. */
  forget(pageId: string) {
    for (const [k, j] of this.failed) if (j.pageId === pageId) this.failed.delete(k);
    this.drop(pageId);
    this.cancelIfIdle();
  }

  /** Forgets what is known of a page's writing (of `job`'s, when given, only while it is the newest). */
  private drop(pageId: string, job?: SaveJob) {
    if (!job || this.newest.get(pageId) === job) this.newest.delete(pageId);
    this.stored.delete(pageId);
  }

  /**
   * The newest writing of a page handed in and not stored yet (waiting, running, or failed and
   * kept for its retry), or null. It is newer than anything the store holds for the page, so an
   * editor that opens the page shows it: a save from an editor showing the stored text instead
   * would replace that writing.
   */
  unsaved(pageId: string): Pick<SaveJob, 'contentJson' | 'yjsState'> | null {
    const job = this.newest.get(pageId);
    return job ? { contentJson: job.contentJson, yjsState: job.yjsState } : null;
  }

  /** The text this queue last stored for a page, while none newer waits; undefined when none. */
  lastStored(pageId: string): string | undefined {
    return this.newest.has(pageId) ? undefined : this.stored.get(pageId);
  }

  private cancelIfIdle() {
    if (this.failed.size === 0 && this.retryTimer !== null) {
      clearTimeout(this.retryTimer);
      this.retryTimer = null;
    }
    this.wakeClear();
  }

  /** Pages whose last save failed and waits for its retry. */
  pendingPages(): string[] {
    return [...this.failed.values()].map((j) => j.pageId);
  }

  /** Whether a save of the page is queued, running, or kept for a retry. */
  holds(pageId: string): boolean {
    return this.running.has(pageId) || this.pendingPages().includes(pageId);
  }

  /** Resolves once the queue holds nothing for the page (a failing save: once it succeeds). */
  whenClear(pageId: string): Promise<void> {
    if (!this.holds(pageId)) return Promise.resolve();
    return new Promise((resolve) => this.clearWaiters.push({ pageId, resolve }));
  }

  private wakeClear() {
    const ready = this.clearWaiters.filter((w) => !this.holds(w.pageId));
    if (ready.length === 0) return;
    this.clearWaiters = this.clearWaiters.filter((w) => this.holds(w.pageId));
    for (const w of ready) w.resolve();
  }

  /** Waits until everything handed in so far has run. */
  idle(): Promise<void> {
    return this.tail;
  }
}

export const saveQueue = new SaveQueue();
