// The part of DOMPurify's interface this program uses (the package ships no declarations).
declare module 'dompurify' {
  export interface HookData {
    attrName: string;
    attrValue: string;
    keepAttr: boolean;
    forceKeepAttr?: boolean;
  }
  export interface Config {
    ALLOWED_TAGS?: string[];
    ALLOWED_ATTR?: string[];
    ALLOWED_URI_REGEXP?: RegExp;
    FORBID_CONTENTS?: string[];
    KEEP_CONTENT?: boolean;
    ALLOW_DATA_ATTR?: boolean;
    ALLOW_ARIA_ATTR?: boolean;
    ALLOW_UNKNOWN_PROTOCOLS?: boolean;
    WHOLE_DOCUMENT?: boolean;
    RETURN_DOM?: boolean;
  }
  export interface Purifier {
    isSupported: boolean;
    removed: unknown[];
    sanitize(dirty: string, cfg: Config & { RETURN_DOM: true }): HTMLElement;
    sanitize(dirty: string, cfg?: Config): string;
    addHook(name: 'uponSanitizeAttribute', hook: (node: Element, data: HookData) => void): void;
    addHook(name: 'afterSanitizeAttributes' | 'beforeSanitizeElements', hook: (node: Node) => void): void;
  }
  const DOMPurify: Purifier & ((root: Window) => Purifier);
  export default DOMPurify;
}
