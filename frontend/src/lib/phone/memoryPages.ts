// The memory list loads pages in batches as the list is scrolled, so it never stops at the first
// batch.
import type { PageSummary } from '../commands/types';

export const MEMORY_BATCH = 100;

export type ThreadReader = (limit: number, offset: number, orderBy: string) => Promise<PageSummary[]>;

export class MemoryPages {
  pages: PageSummary[] = [];
  done = false;
  private loading: Promise<void> | null = null;
  private generation = 0;

  constructor(
    private read: ThreadReader,
    private sort: string = 'date',
    private batch = MEMORY_BATCH,
  ) {}

  /** Starts again from the first batch (a new sort, a sync pull). */
  async reset(sort = this.sort): Promise<void> {
    this.sort = sort;
    this.generation++;
    this.pages = [];
    this.done = false;
    this.loading = null;
    await this.more();
  }

  /** Loads the next batch; calls while one loads share it. */
  more(): Promise<void> {
    if (this.done) return Promise.resolve();
    if (this.loading) return this.loading;
    const gen = this.generation;
    this.loading = this.read(this.batch, this.pages.length, this.sort)
      .then((got) => {
        if (gen !== this.generation) return;
        const seen = new Set(this.pages.map((p) => p.id));
        this.pages = [...this.pages, ...got.filter((p) => !seen.has(p.id))];
        if (got.length < this.batch) this.done = true;
      })
      .finally(() => {
        if (gen === this.generation) this.loading = null;
      });
    return this.loading;
  }
}
