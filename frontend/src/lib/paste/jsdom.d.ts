// The part of jsdom the paste property tests use: a window whose parser reads markup as
// browsers do.
declare module 'jsdom' {
  export class JSDOM {
    constructor(html?: string);
    readonly window: Window & typeof globalThis;
  }
}
