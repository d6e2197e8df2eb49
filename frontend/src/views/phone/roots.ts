// The pieces that the phone layout's screens and the screenshot gallery both draw with.
export { default as NavBar } from './NavBar.svelte';
export { default as TabBar } from './TabBar.svelte';
export { default as Row } from './Row.svelte';
export { default as Group } from './Group.svelte';
export { default as Segment } from './Segment.svelte';
export { default as Field } from './Field.svelte';
export { default as Chip } from './Chip.svelte';
export { default as Title } from './Title.svelte';
export { default as Toast } from './Toast.svelte';
export { default as ToolbarButton } from './ToolbarButton.svelte';
export { default as PhoneSheet } from './PhoneSheet.svelte';
