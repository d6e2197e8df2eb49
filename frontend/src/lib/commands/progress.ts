// Progress of long native work the page can show: each report of the work arrives as a native
// event with no payload, and the figures are read with the work's own command (which answers
// while the work still runs). Reads that come back out of order never move the figures back.
import { listenNative } from './events';
import type { WorkProgress } from './types';

export const ProgressEvent = {
  /** The file rewrite of setup_encryption, change_passphrase and remove_encryption. */
  rekey: 'rekey-progress',
  /** The local-image backfill of a launch. */
  imageBackfill: 'image-backfill-progress',
  /** The search index's rebuild at start-up. */
  searchReindex: 'search-reindex-progress',
  export: 'export-progress',
} as const;

/** Whole per cent of the work done: 0 until a total is known, 100 only at the total. */
export function progressPercent(p: WorkProgress | null | undefined): number {
  if (!p || p.total <= 0) return 0;
  const done = Math.min(Math.max(p.done, 0), p.total);
  return Math.floor((done * 100) / p.total);
}

/**
 * Calls onChange with the figures read after each event, until the returned function is called.
 * A failed read is skipped (the next event reads again).
 */
export async function followProgress(
  event: string,
  read: () => Promise<WorkProgress>,
  onChange: (p: WorkProgress) => void,
): Promise<() => void> {
  let stopped = false;
  let best = -1;
  const stop = await listenNative(event, () => {
    read().then(
      (p) => {
        if (stopped || p.done < best) return;
        best = p.done;
        onChange(p);
      },
      () => {},
    );
  });
  return () => {
    stopped = true;
    stop();
  };
}

/** Runs `work` while following the event's figures, and stops following when the work ends. */
export async function withProgress<T>(
  event: string,
  read: () => Promise<WorkProgress>,
  onChange: (p: WorkProgress) => void,
  work: () => Promise<T>,
): Promise<T> {
  const stop = await followProgress(event, read, onChange);
  try {
    return await work();
  } finally {
    stop();
  }
}
