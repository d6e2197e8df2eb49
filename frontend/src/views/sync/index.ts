export { default as SyncPanel } from './SyncPanel.svelte';
export { default as SyncIndicator } from './SyncIndicator.svelte';
export { default as QrScanner } from './QrScanner.svelte';
