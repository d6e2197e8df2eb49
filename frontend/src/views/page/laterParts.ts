// The parts of the page view that its first frame does without: the foot, the pages that refer
// to the page, the pins panel's and the settings' frames, the new-day choice and the jump box's
// lists. They come in one module, after the first frame that shows a page (later.svelte.ts).
export { default as PageFoot } from './PageFoot.svelte';
export { default as BacklinksList } from './BacklinksList.svelte';
export { default as NewDayPrompt } from './NewDayPrompt.svelte';
export { default as PagePins } from './PagePins.svelte';
export { default as PageSettings } from './PageSettings.svelte';
export { default as CommandPalette } from '../palette/CommandPalette.svelte';
export { default as TrailIndex } from '../nav/TrailIndex.svelte';
