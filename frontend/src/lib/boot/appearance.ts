// Applying the appearance settings to the document root. The stylesheet reacts only to these
// handles: the attributes data-tone and data-font-family and the variables --editor-font-size and
// --ui-scale.

export type StoredTone = 'cream' | 'white' | 'dark' | 'system' | string;

const DARK_QUERY = '(prefers-color-scheme: dark)';

export function prefersDark(): boolean {
  try {
    return typeof matchMedia === 'function' && matchMedia(DARK_QUERY).matches;
  } catch {
    return false;
  }
}

/** "system" follows the platform's colour scheme; every other value is kept as stored. */
export function resolveTone(tone: StoredTone, dark: boolean = prefersDark()): string {
  if (tone === 'system') return dark ? 'dark' : 'cream';
  return tone;
}

/**
 * Sets the tone and the window's theme colour to the tone's canvas colour. The colour is read
 * from the computed style, which forces a style pass: at start-up (`atStart`) it is read once
 * the first frame has been drawn, when the style is already clean, instead of in the middle of
 * building the first page.
 */
export function applyTone(tone: StoredTone, root: HTMLElement = document.documentElement, atStart = false): void {
  try {
    root.setAttribute('data-tone', resolveTone(tone));
  } catch {
    return;
  }
  if (atStart && typeof requestAnimationFrame === 'function') {
    const resolved = resolveTone(tone);
    requestAnimationFrame(() =>
      setTimeout(() => {
        if (root.getAttribute('data-tone') === resolved) applyThemeColor(root);
      }, 0),
    );
  } else applyThemeColor(root);
}

function applyThemeColor(root: HTMLElement): void {
  try {
    const bg = getComputedStyle(root).getPropertyValue('--canvas-bg').trim();
    if (bg === '') return;
    let meta = document.head.querySelector('meta[name="theme-color"]');
    if (!meta) {
      meta = document.createElement('meta');
      meta.setAttribute('name', 'theme-color');
      document.head.appendChild(meta);
    }
    meta.setAttribute('content', bg);
  } catch {
    /* appearance is best effort */
  }
}

export function applyFontFamily(family: string, root: HTMLElement = document.documentElement): void {
  root.setAttribute('data-font-family', family);
}

/** The stored font size as whole pixels from 10 to 22 (16 when it is not a number or 0). */
export function normalizeFontSize(value: unknown): number {
  const n = typeof value === 'number' ? Math.trunc(value) : Number.parseInt(String(value ?? ''), 10);
  const size = Number.isFinite(n) && n !== 0 ? n : 16;
  return Math.min(22, Math.max(10, size));
}

export function applyFontSize(value: unknown, root: HTMLElement = document.documentElement): number {
  const px = normalizeFontSize(value);
  root.style.setProperty('--editor-font-size', `${px}px`);
  return px;
}

/** A stored ui scale applies only when it is a finite number from 0.5 to 2. */
export function parseUiScale(value: unknown): number | null {
  if (value == null || String(value).trim() === '') return null;
  const n = Number(value);
  return Number.isFinite(n) && n >= 0.5 && n <= 2 ? n : null;
}

export function applyUiScale(value: unknown, root: HTMLElement = document.documentElement): boolean {
  const n = parseUiScale(value);
  if (n == null) return false;
  root.style.setProperty('--ui-scale', String(n));
  return true;
}

/** Calls `onChange` whenever the platform's colour scheme changes; answers the stop function. */
export function watchColorScheme(onChange: () => void): () => void {
  try {
    const mq = matchMedia(DARK_QUERY);
    mq.addEventListener('change', onChange);
    return () => mq.removeEventListener('change', onChange);
  } catch {
    return () => {};
  }
}
