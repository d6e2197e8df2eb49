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
  /** Minimum size in logical pixels, or null for none. */
  setMinSize(size: { width: number; height: number } | null): Promise<void>;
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
  setMinSize: (size) => op('setMinSize', { size }),
};

/** The current window; throws "not a host" outside the shell. */
export function currentWindow(): HostWindow {
  if (!isHost()) throw NOT_A_HOST;
  return hostWindow;
}
