// Mock bodies of the progress reads of long native work (the search index's rebuild, the
// image backfill of a launch and a page export; nothing runs in a plain browser, so all stand idle). Checks play
// a run with the pseudo-command `__mock_progress` ({event, running, done, total}): it keeps the
// figures the work's read answers and sends the work's event, as the program does after each
// report.
import { emitMockNative } from '../commands/events';
import { ProgressEvent } from '../commands/progress';
import type { WorkProgress } from '../commands/types';
import type { Handlers } from './store';

const idle = (): WorkProgress => ({ running: false, done: 0, total: 0 });
const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

export function progressCommands(): Handlers {
  const figures = new Map<string, WorkProgress>();
  const read = (event: string) => () => figures.get(event) ?? idle();
  return {
    search_reindex_progress: read(ProgressEvent.searchReindex),
    image_backfill_progress: read(ProgressEvent.imageBackfill),
    export_progress: read(ProgressEvent.export),
    __mock_progress: (a) => {
      const event = String(a.event ?? '');
      if (event !== ProgressEvent.searchReindex && event !== ProgressEvent.imageBackfill && event !== ProgressEvent.export) throw `no such work: ${event}`;
      figures.set(event, { running: a.running === true, done: num(a.done), total: num(a.total) });
      // the event comes after the command's answer, as a native event would
      setTimeout(() => emitMockNative(event), 0);
      return null;
    },
  };
}
