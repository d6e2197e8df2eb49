// A new trail started from a page reference: the trail, its first page of today, and the page
// joined to the trail. When the join fails, the trail and page made so far are kept and the next
// try with the same name, mode and parent goes on with them instead of meeting its own name.
import * as cmd from '../../lib/commands';
import { today as localToday } from '../../lib/dates/localDate';

export interface TrailSteps {
  createLineage: (name: string, mode: string, parentId: string | null) => Promise<{ id: string }>;
  createNewPage: (date: string) => Promise<{ page: { id: string } }>;
  setFocusLineage: (pageId: string, lineageId: string) => Promise<unknown>;
}

const native: TrailSteps = {
  createLineage: (n, m, p) => cmd.createLineage(n, m, p),
  createNewPage: (d) => cmd.createNewPage(d),
  setFocusLineage: (p, l) => cmd.setFocusLineage(p, l),
};

interface Unjoined {
  key: string;
  trailId: string;
  pageId: string | null;
}

export class TrailStarter {
  private unjoined: Unjoined | null = null;
  constructor(private readonly steps: TrailSteps = native) {}

  /** Answers the trail and its page once the page is on the trail. */
  async start(name: string, mode: string, parentId: string | null): Promise<{ trailId: string; pageId: string }> {
    const key = JSON.stringify([name, mode, parentId]);
    if (this.unjoined?.key !== key) this.unjoined = null;
    const made = this.unjoined ?? { key, trailId: (await this.steps.createLineage(name, mode, parentId)).id, pageId: null };
    this.unjoined = made;
    made.pageId ??= (await this.steps.createNewPage(localToday())).page.id;
    await this.steps.setFocusLineage(made.pageId, made.trailId);
    this.unjoined = null;
    return { trailId: made.trailId, pageId: made.pageId };
  }
}
