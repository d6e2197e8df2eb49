// The desktop window of the shell (a frameless GTK window).
import { NOT_A_HOST, isHost, send } from './bridge';

export type ResizeDirection =
  | 'North'
  | 'South'
  | 'West'
  | 'East'
  | 'NorthWest'
  | 'NorthEast'
  | 'SouthWest'
  | 'SouthEast';

export interface HostWindow {
  minimize(): Promise<void>;
  toggleMaximize(): Promise<void>;
  close(): Promise<void>;
  startDragging(): Promise<void>;
  startResizeDragging(direction: ResizeDirection): Promise<void>;
  /** Minimum size in logical pixels (cut to 0..MIN_SIZE_LIMIT), or null for none. */
  setMinSize(size: Size | null): Promise<void>;
}

export interface Size {
  width: number;
  height: number;
}

/**
 * The largest minimum size a page may set: the size the window opens at. A larger minimum would
 * push the window past small screens; the shell also caps it to the monitor's work area.
 */
export const MIN_SIZE_LIMIT: Size = { width: 1200, height: 820 };

/**
 * A minimum size as the window may take it: each side a whole number from 0 to the limit, or
 * null (none). Sides that are not finite numbers are refused.
 */
export function clampMinSize(size: Size | null): Size | null {
  if (size === null) return null;
  const side = (v: unknown, most: number) => {
    if (typeof v !== 'number' || !Number.isFinite(v)) throw 'setMinSize: size must be finite numbers';
    return Math.trunc(Math.min(Math.max(v, 0), most));
  };
  return { width: side(size.width, MIN_SIZE_LIMIT.width), height: side(size.height, MIN_SIZE_LIMIT.height) };
}

function op(name: string, extra: Record<string, unknown> = {}): Promise<void> {
  return send('window', { op: name, ...extra }).then(() => undefined);
}

const hostWindow: HostWindow = {
  minimize: () => op('minimize'),
  toggleMaximize: () => op('toggleMaximize'),
  close: () => op('close'),
  startDragging: () => op('startDrag'),
  startResizeDragging: (direction) => op('startResize', { direction }),
  setMinSize: async (size) => op('setMinSize', { size: clampMinSize(size) }),
};

/** The current window; throws "not a host" outside the shell. */
export function currentWindow(): HostWindow {
  if (!isHost()) throw NOT_A_HOST;
  return hostWindow;
}
