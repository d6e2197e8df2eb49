// The new day: every minute the local date is compared with the one remembered; when it changed
// while a page of the old day is on screen, the choice opens between a fresh page for today and
// staying on yesterday's (carried over as a copy dated today).
import * as cmd from '../../lib/commands';
import type { PageWithLines } from '../../lib/commands/types';
import { today as localToday } from '../../lib/dates/localDate';
import type { PageViewState } from './pageViewState.svelte';

export class NewDay {
  open = $state(false);
  private from: string | null = null;
  private remembered = localToday();
  private timer: ReturnType<typeof setInterval> | null = null;

  constructor(
    private readonly view: PageViewState,
    private readonly loadPage: (r: PageWithLines, date: string) => Promise<void>,
  ) {}

  /** From now on, the date is checked every 60 s. */
  start() {
    this.remembered = localToday();
    this.timer = setInterval(() => this.check(), 60_000);
  }

  stop() {
    if (this.timer) clearInterval(this.timer);
    this.timer = null;
  }

  check() {
    const view = this.view;
    const now = localToday();
    if (now === this.remembered) return;
    view.todayString = now;
    if (view.current && view.current.date === this.remembered) {
      this.from = view.current.id;
      this.open = true;
    }
    this.remembered = now;
  }

  async startFresh() {
    this.open = false;
    try {
      const r = await cmd.getOrCreateToday();
      this.view.todayPageId = r.page.id;
      await this.loadPage(r, localToday());
    } catch (e) {
      console.error('Failed to start a fresh day:', e);
    }
  }

  async stayOnYesterday() {
    const from = this.from;
    if (!from) return void (this.open = false);
    try {
      const r = await cmd.clonePageForNewDay(from, localToday());
      this.open = false;
      await this.loadPage(r, localToday());
    } catch (e) {
      this.open = false;
      console.error("Failed to clone yesterday's page:", e);
    }
  }
}
