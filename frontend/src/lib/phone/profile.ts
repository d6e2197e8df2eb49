// The phone layout's platform profile, chosen once from the user agent and whether the desktop
// framework hosts the page: how going back works, whether the shell's own edge swipe goes back,
// haptics, the status bar, and whether every page can be packed into one zip to share. The
// desktop program and a plain browser get the default profile.
import { isHost } from '../host';

export interface PlatformProfile {
  name: 'default' | 'android' | 'ios';
  back: 'shell' | 'system';
  backAtRoot: 'none' | 'background';
  edgeBackArmed: boolean;
  backViaHistory: boolean;
  haptics: boolean;
  statusBar: boolean;
  zipExport: boolean;
}

const PROFILES: Record<PlatformProfile['name'], PlatformProfile> = {
  default: { name: 'default', back: 'shell', backAtRoot: 'none', edgeBackArmed: true, backViaHistory: true, haptics: false, statusBar: false, zipExport: false },
  android: { name: 'android', back: 'system', backAtRoot: 'background', edgeBackArmed: false, backViaHistory: true, haptics: true, statusBar: true, zipExport: true },
  ios: { name: 'ios', back: 'shell', backAtRoot: 'none', edgeBackArmed: true, backViaHistory: false, haptics: true, statusBar: true, zipExport: false },
};

/** The profile for a user agent; the phone profiles apply only inside the framework. */
export function platformProfile(userAgent: string, inFramework: boolean): PlatformProfile {
  if (inFramework && /Android/.test(userAgent)) return PROFILES.android;
  if (inFramework && /iPhone|iPad|iPod/.test(userAgent)) return PROFILES.ios;
  return PROFILES.default;
}

let chosen: PlatformProfile | null = null;

/** This page's profile (chosen on the first call, kept for the page's life). */
export function shellProfile(): PlatformProfile {
  chosen ??= platformProfile(typeof navigator === 'undefined' ? '' : navigator.userAgent, isHost());
  return chosen;
}
