// The phone's pairing screen: what it says by side and phase, what a failure reads as, and the
// wait for the other device's key on the showing side.
import { joinFailure, waitIsRetryable } from '../sync/failures';
import { pairingFailureText } from './syncTexts';

export type PairSide = 'show' | 'join';
export type PairPhase = 'waiting' | 'starting' | 'verify' | 'working' | 'done';

/** The note above the pairing screen. */
export function pairingNote(side: PairSide, phase: PairPhase, syncOn: boolean): string {
  if (phase === 'verify') return 'these digits must match the ones on the other device. if they do not, go back.';
  if (phase === 'done') return `paired.${syncOn ? ' it syncs from now on.' : ' turn sync on to start.'}`;
  if (side === 'show') {
    if (phase === 'starting') return 'making a code.';
    if (phase === 'working') return 'adding it.';
    return 'scan this on the other device, or type the words under it.';
  }
  if (phase === 'working') return 'joining. press codes match on the other device too.';
  return 'on the device that already has your writing, open settings, sync, add a device. then scan the code it shows.';
}

const text = (e: unknown) => (typeof e === 'string' ? e : e instanceof Error ? e.message : String(e ?? ''));

/**
 * A pairing failure for people. Typed words that reach a relay needing the code's secret get the
 * sync panel's own explanation; every other text goes through the phone's table.
 */
export function pairFailure(e: unknown): string {
  const t = text(e);
  if (t.includes('carries no pair secret')) return joinFailure(t);
  return pairingFailureText(t);
}

export interface SasAnswer {
  sas: string;
  ephemeral_pub_b64: string;
}

/**
 * Asks for the other device's key up to `calls` times. Answers the key, null when the screen was
 * left meanwhile (`stale`), or the failure text to show: a text no further call can change stops
 * the wait at once, and a wait that ran out reads as timed out.
 */
export async function waitForPeer(
  fetch: () => Promise<SasAnswer>,
  stale: () => boolean,
  calls = 120,
): Promise<SasAnswer | { failure: string } | null> {
  for (let i = 0; i < calls; i++) {
    if (stale()) return null;
    try {
      const r = await fetch();
      return stale() ? null : r;
    } catch (e) {
      if (stale()) return null;
      if (!waitIsRetryable(text(e))) return { failure: pairFailure(e) };
    }
  }
  return stale() ? null : { failure: pairFailure('timed out') };
}

export type CameraState = 'scanning' | 'paused' | 'refused' | 'absent' | 'failed' | 'read';

/** The camera screen's state after a camera failure. */
export function cameraFailureState(t: string): CameraState {
  if (t.includes('NotAllowedError') || t.includes('Permission')) return 'refused';
  if (t.includes('NotFoundError') || t.includes('DevicesNotFound')) return 'absent';
  return 'failed';
}

export const CAMERA_NOTES: Partial<Record<CameraState, string>> = {
  refused: 'velbrin has no camera permission. grant it in system settings, then start the camera again.',
  absent: 'no camera on this device.',
  failed: 'the camera did not open. go back and try again.',
};
