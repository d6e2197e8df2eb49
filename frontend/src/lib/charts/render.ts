// Drawing charts with mermaid: loaded on first use, always at the strict security level (no
// script, no HTML labels, labels cleaned by mermaid's own filter), themed from the page's
// colours and set up again whenever the colour tone changes.

import { diagramOf } from './diagram';

type Mermaid = typeof import('mermaid').default;

let loading: Promise<Mermaid> | null = null;
let counter = 0;
const redraws = new Set<() => void>();
let watching = false;

function hex(c: string, fallback: string): [number, number, number] {
  const m = /^#?([0-9a-f]{6})$/i.exec(c.trim()) ?? /^#?([0-9a-f]{6})$/i.exec(fallback)!;
  const n = parseInt(m[1], 16);
  return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
}

export function mix(a: string, b: string, w: number): string {
  const x = hex(a, '#000000');
  const y = hex(b, '#ffffff');
  return '#' + x.map((v, i) => Math.round(v * w + y[i] * (1 - w)).toString(16).padStart(2, '0')).join('');
}

function themeVariables() {
  const css = getComputedStyle(document.documentElement);
  const v = (name: string, def: string) => css.getPropertyValue(name).trim() || def;
  const ink = v('--ink', '#1a1410');
  const bg = v('--canvas-bg', '#f5f0e8');
  const accent = v('--warm-accent', '#c44d28');
  return {
    fontFamily: "system-ui, -apple-system, 'Segoe UI', sans-serif",
    fontSize: '14px',
    primaryColor: mix(ink, bg, 0.04),
    primaryTextColor: ink,
    primaryBorderColor: mix(ink, bg, 0.25),
    lineColor: mix(ink, bg, 0.55),
    secondaryColor: mix(accent, bg, 0.15),
    secondaryTextColor: ink,
    secondaryBorderColor: mix(accent, bg, 0.4),
    tertiaryColor: mix(ink, bg, 0.06),
    tertiaryTextColor: ink,
    tertiaryBorderColor: mix(ink, bg, 0.18),
    cScale0: mix(ink, bg, 0.04),
    cScale1: mix(ink, bg, 0.04),
    cScale2: mix(ink, bg, 0.04),
    sectionBkgColor: mix(ink, bg, 0.04),
    altSectionBkgColor: mix(ink, bg, 0.06),
  };
}

const THEME_CSS =
  '.node rect, .node circle, .node polygon, .node path, .flowchart-link { stroke-width: 1.25px; } .flowchart-link { transition: none; } marker path { fill: currentColor; } text { font-family: system-ui, sans-serif; text-rendering: optimizeLegibility; } .edgeLabel { font-size: 0.6875rem; border-radius: 4px; }';

function initialise(m: Mermaid) {
  m.initialize({
    startOnLoad: false,
    securityLevel: 'strict',
    theme: 'base',
    themeVariables: themeVariables(),
    themeCSS: THEME_CSS,
    flowchart: { useMaxWidth: true, htmlLabels: false, curve: 'basis', padding: 16 },
    mindmap: { useMaxWidth: true, padding: 12 },
  });
}

function watchTone() {
  if (watching) return;
  watching = true;
  let last = `${document.documentElement.getAttribute('data-tone')}|${document.documentElement.className}`;
  new MutationObserver(() => {
    const now = `${document.documentElement.getAttribute('data-tone')}|${document.documentElement.className}`;
    if (now === last) return;
    last = now;
    void loading?.then((m) => {
      initialise(m);
      [...redraws].forEach((f) => f());
    });
  }).observe(document.documentElement, { attributes: true, attributeFilter: ['data-tone', 'class'] });
}

function load(): Promise<Mermaid> {
  loading ??= import('mermaid').then((mod) => {
    initialise(mod.default);
    watchTone();
    return mod.default;
  });
  return loading;
}

function glyph(el: HTMLElement, cls: string, text: string) {
  const box = document.createElement('div');
  box.className = cls;
  const g = document.createElement('span');
  g.className = 'chart-glyph';
  g.textContent = '◇';
  const t = document.createElement('span');
  t.textContent = text;
  box.append(g, t);
  el.replaceChildren(box);
}

export interface DrawResult {
  drawn: boolean;
  truncated: boolean;
}

/** Draws a chart into `el`; the placeholder when there is nothing to draw, a note when it fails. */
export async function drawChart(el: HTMLElement, kind: unknown, source: unknown, prefix = 'chart'): Promise<DrawResult> {
  const { text, truncated } = diagramOf(kind, source);
  if (text.trim() === '') {
    glyph(el, 'chart-loading', 'empty chart');
    return { drawn: false, truncated };
  }
  try {
    const m = await load();
    const { svg } = await m.render(`${prefix}-${++counter}`, text);
    el.innerHTML = svg;
    return { drawn: true, truncated };
  } catch {
    glyph(el, 'chart-error', 'chart needs more detail');
    return { drawn: false, truncated };
  }
}

/** Calls `redraw` after every change of colour tone until the returned function is called. */
export function onThemeChange(redraw: () => void): () => void {
  redraws.add(redraw);
  return () => redraws.delete(redraw);
}
