// A list read one window at a time (the page pool from get_thread, search results from
// search_pages): the first window at once, older ones on demand, each id once. A window shorter
// than asked for means the list is complete.

export type Fetch<T> = (offset: number, limit: number) => Promise<T[] | null | undefined>;

export interface WindowState<T> {
  items: T[];
  complete: boolean;
}

export class WindowedList<T extends { id: string }> {
  items: T[] = [];
  complete = false;
  #loading: Promise<void> | null = null;
  // Bumped by every restart: a window that arrives for an older start is dropped.
  #generation = 0;

  constructor(
    private readonly fetch: Fetch<T>,
    readonly windowSize: number,
  ) {}

  /**
   * Reads the list again from its start, as many windows as it holds now (at least one), and
   * replaces it in one step. A failure keeps the old list and rejects.
   */
  async reload(keep = true): Promise<WindowState<T>> {
    const gen = ++this.#generation;
    this.#loading = null;
    const want = keep ? Math.max(this.windowSize, Math.ceil(this.items.length / this.windowSize) * this.windowSize) : this.windowSize;
    const got = (await this.fetch(0, want)) ?? [];
    if (gen !== this.#generation) return this.state();
    this.items = dedupe(got);
    this.complete = got.length < want;
    return this.state();
  }

  /** Reads the next window; one at a time, and nothing once the list is complete. */
  more(): Promise<WindowState<T>> {
    if (this.complete) return Promise.resolve(this.state());
    if (!this.#loading) {
      const gen = this.#generation;
      const offset = this.items.length;
      this.#loading = (async () => {
        try {
          const got = (await this.fetch(offset, this.windowSize)) ?? [];
          if (gen !== this.#generation) return;
          this.items = dedupe([...this.items, ...got]);
          this.complete = got.length < this.windowSize;
        } finally {
          if (gen === this.#generation) this.#loading = null;
        }
      })();
    }
    return this.#loading.then(() => this.state());
  }

  get loading(): boolean {
    return this.#loading !== null;
  }

  state(): WindowState<T> {
    return { items: this.items, complete: this.complete };
  }
}

function dedupe<T extends { id: string }>(list: T[]): T[] {
  const seen = new Set<string>();
  return list.filter((x) => !seen.has(x.id) && !!seen.add(x.id));
}
