// Which screen the root shows; the first matching row wins.

export type Screen =
  | 'gallery'
  | 'startup-failure'
  | 'launch-lock'
  | 'none'
  | 'shell-gate-onboarding'
  | 'onboarding'
  | 'shell-gate-lock'
  | 'lock'
  | 'shell'
  | 'page'
  | 'memory';

export type Space = 'page' | 'memory' | 'shell-gallery';
export type FailureKind = 'locked' | 'failed' | null;

export interface ScreenInputs {
  space: Space;
  failureKind: FailureKind;
  onboarded: boolean | null;
  locked: boolean;
  phoneShell: boolean;
}

export function failureKindOf(f: { needs_passphrase?: boolean } | null | undefined): FailureKind {
  if (!f) return null;
  return f.needs_passphrase === true ? 'locked' : 'failed';
}

/**
 * The phone layout shows on a coarse-pointer phone-sized window while try_new_shell is unset
 * (null) or "true". Before the setting has been read (undefined) the desktop layout stays, so a
 * start never mounts the phone layout only to take it down again.
 */
export function isPhoneShell(mobileNav: boolean, coarsePointer: boolean, tryNewShell: string | null | undefined): boolean {
  return mobileNav && coarsePointer && (tryNewShell === null || tryNewShell === 'true');
}

export function chooseScreen(i: ScreenInputs): Screen {
  if (i.space === 'shell-gallery') return 'gallery';
  if (i.failureKind === 'failed') return 'startup-failure';
  if (i.failureKind === 'locked') return 'launch-lock';
  if (i.onboarded === null) return 'none';
  if (i.onboarded === false) return i.phoneShell ? 'shell-gate-onboarding' : 'onboarding';
  if (i.locked) return i.phoneShell ? 'shell-gate-lock' : 'lock';
  if (i.phoneShell) return 'shell';
  return i.space === 'memory' ? 'memory' : 'page';
}
