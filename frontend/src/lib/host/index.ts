// The front end's only road to the desktop shell. Nothing else reads injected globals.
export { isHost, NOT_A_HOST } from './bridge';
export * as app from './app';
export * as hostWindow from './window';
export * as clipboard from './clipboard';
export * as dialog from './dialog';
export * as notification from './notification';
export type { HostWindow, ResizeDirection } from './window';
