// The phone settings' zip export: every page, packed into one zip by the native side to share.
// Its state outlives the settings screen that started it, so leaving and coming back neither
// loses the outcome nor starts a second export while one runs.
import { exportTrailsToZip } from '../export/folderExport';

export type ZipExportState = { kind: 'idle' } | { kind: 'working' } | { kind: 'done'; pageCount: number } | { kind: 'failed' };

/** The note under the export row for a state (none before the first export). */
export function zipExportNote(s: ZipExportState): string | null {
  if (s.kind === 'working') return 'packing every page…';
  if (s.kind === 'done') return `${s.pageCount} ${s.pageCount === 1 ? 'page' : 'pages'} packed into one zip.`;
  if (s.kind === 'failed') return 'the export stopped before the zip was ready. try again.';
  return null;
}

export class ZipExport {
  state = $state<ZipExportState>({ kind: 'idle' });

  constructor(private readonly pack: () => Promise<{ pageCount: number }> = exportTrailsToZip) {}

  /** Runs the export; ignored while one runs. */
  async start(): Promise<void> {
    if (this.state.kind === 'working') return;
    this.state = { kind: 'working' };
    try {
      const done = await this.pack();
      this.state = { kind: 'done', pageCount: done.pageCount };
    } catch (e) {
      console.error('shell: the export did not finish', e);
      this.state = { kind: 'failed' };
    }
  }
}

export const zipExport = new ZipExport();
