// The hosted relay that the sync set-up offers first, and its web dashboard.
export const HOSTED_RELAY = 'https://relay.velbrin.app';
export const DASHBOARD_SITE = 'velbrin.app';
export const HOSTED_NOTE = 'our relay. encrypted on your device before it leaves; we hold only ciphertext.';
