// The chart block in the editor: a titled block shell around the diagram drawn by mermaid (drawn
// again when its kind or source changes or the colour tone does, at most one drawing at a time),
// a handle that resizes it, and a click that opens the chart builder on it. The commands open the
// builder, insert a chart and rewrite one.

import { Extension, type Editor } from '@tiptap/core';
import { Plugin, PluginKey, TextSelection } from '@tiptap/pm/state';
import type { Node as PMNode } from '@tiptap/pm/model';
import type { EditorView, NodeView, ViewMutationRecord } from '@tiptap/pm/view';
import { drawChart, onThemeChange } from './render';
import { ShellParts } from '../editor/blockViews';

/** What the builder opens on: a new chart, or the chart at `pos` with its attributes. */
export interface ChartBuilderState {
  mode: 'create' | 'edit';
  pos?: number;
  attrs?: { kind?: unknown; source?: unknown; blockTitle?: unknown };
}

/** What the chart form hands back: the kind, a copy of the source and the block title. */
export interface ChartResult {
  kind: 'flowchart' | 'mindmap' | 'timeline';
  source: Record<string, unknown>;
  blockTitle: string | null;
}

/** The editor's element hears this event (detail: the builder state) when the builder opens. */
export const CHART_OPEN_EVENT = 'velbrin-chart-open';

const WIDTH = [200, 1200];
const HEIGHT = [120, 1200];
const clamp = (v: number, [lo, hi]: number[]) => Math.min(hi, Math.max(lo, Math.round(v)));

/** The size a resize drag gives: the start size plus the pointer's movement, within bounds. */
export function resized(start: { width: number; height: number }, dx: number, dy: number): { width: number; height: number } {
  return { width: clamp(start.width + dx, WIDTH), height: clamp(start.height + dy, HEIGHT) };
}

declare module '@tiptap/core' {
  interface Commands<ReturnType> {
    chartViews: {
      openChartBuilder: (options: Omit<ChartBuilderState, 'editor'>) => ReturnType;
      updateChart: (pos: number, attrs: Record<string, unknown>) => ReturnType;
      insertChart: (attrs: Record<string, unknown>) => ReturnType;
    };
  }
}

const CHART_ATTRS = ['kind', 'source', 'size', 'width', 'height', 'blockTitle'];

const PRESETS: Record<string, number> = { s: 320, m: 480, l: 640 };

class ChartView implements NodeView {
  dom: HTMLElement;
  private area: HTMLElement;
  private drawing = false;
  private again = false;
  private alive = true;
  private shown = '';
  private stopTheme: () => void;

  private parts: ShellParts;
  private handle: HTMLButtonElement;
  private resizing = false;

  constructor(
    private node: PMNode,
    private readonly view: EditorView,
    private readonly getPos: () => number | undefined,
    private notify: (t: string) => void,
  ) {
    this.dom = document.createElement('div');
    this.dom.className = 'block-shell chart-block';
    this.dom.dataset.type = 'chart';
    this.dom.dataset.board = 'chart';
    this.dom.contentEditable = 'false';
    const body = document.createElement('div');
    body.className = 'chart-body';
    this.area = document.createElement('div');
    this.area.className = 'chart-render';
    this.area.textContent = `◇ ${node.attrs.kind || 'chart'}`;
    this.handle = document.createElement('button');
    this.handle.type = 'button';
    this.handle.className = 'chart-resize-handle';
    this.handle.setAttribute('aria-label', 'resize chart');
    this.handle.title = 'drag to resize';
    this.handle.tabIndex = -1;
    body.append(this.area, this.handle);
    this.parts = new ShellParts(this.dom, body, node, view, getPos);
    this.wire(body);
    this.apply();
    this.stopTheme = onThemeChange(() => this.draw());
    this.draw();
    const preset = PRESETS[String(node.attrs.size)];
    if (!node.attrs.width && preset && view.editable) {
      queueMicrotask(() => {
        const pos = getPos();
        if (!this.alive || pos === undefined) return;
        view.dispatch(view.state.tr.setNodeMarkup(pos, undefined, { ...this.node.attrs, width: preset, size: null }).setMeta('addToHistory', false));
      });
    }
  }

  private wire(body: HTMLElement) {
    // pressing on the chart never moves the caret; a click opens the builder on it
    body.addEventListener('mousedown', (e) => e.preventDefault());
    body.addEventListener('click', (e) => {
      if (!this.view.editable || this.handle.contains(e.target as Node)) return;
      const pos = this.getPos();
      if (pos === undefined) return;
      const a = this.node.attrs;
      openBuilder(this.view, { mode: 'edit', pos, attrs: { kind: a.kind, source: a.source, blockTitle: a.blockTitle } });
    });
    this.handle.addEventListener('click', (e) => e.preventDefault());
    this.handle.addEventListener('pointerdown', (e) => {
      if (!this.view.editable) return;
      e.preventDefault();
      const box = this.dom.getBoundingClientRect();
      const start = { width: box.width, height: box.height };
      const x0 = e.clientX;
      const y0 = e.clientY;
      let size = resized(start, 0, 0);
      this.resizing = true;
      this.dom.classList.add('chart-resizing');
      this.handle.setPointerCapture?.(e.pointerId);
      const move = (m: PointerEvent) => {
        size = resized(start, m.clientX - x0, m.clientY - y0);
        this.dom.style.width = `${size.width}px`;
        this.dom.style.height = `${size.height}px`;
      };
      const up = () => {
        this.handle.removeEventListener('pointermove', move);
        this.handle.removeEventListener('pointerup', up);
        this.handle.removeEventListener('pointercancel', up);
        this.resizing = false;
        this.dom.classList.remove('chart-resizing');
        const pos = this.getPos();
        if (pos === undefined || !this.alive) return;
        const a = this.node.attrs;
        editorOfView(this.view)?.commands.updateChart(pos, { kind: a.kind, source: a.source, width: size.width, height: size.height });
      };
      this.handle.addEventListener('pointermove', move);
      this.handle.addEventListener('pointerup', up);
      this.handle.addEventListener('pointercancel', up);
    });
  }

  private apply() {
    const a = this.node.attrs;
    this.dom.classList.toggle('chart-editable', this.view.editable);
    if (this.resizing) return;
    this.dom.dataset.kind = a.kind || 'flowchart';
    const width = a.width ?? PRESETS[String(a.size)] ?? null;
    this.dom.style.width = width ? `${width}px` : '';
    this.dom.style.height = a.height ? `${a.height}px` : '';
    this.dom.classList.toggle('chart-sized-w', !!width);
    this.dom.classList.toggle('chart-sized-h', !!a.height);
  }

  private async draw() {
    if (this.drawing) {
      this.again = true;
      return;
    }
    this.drawing = true;
    try {
      do {
        this.again = false;
        this.shown = JSON.stringify([this.node.attrs.kind, this.node.attrs.source]);
        const r = await drawChart(this.area, this.node.attrs.kind, this.node.attrs.source, 'chart');
        if (r.truncated) this.notify('this mind map is too deep or too large to draw whole; the rest is left out');
      } while (this.again && this.alive);
    } finally {
      this.drawing = false;
    }
  }

  update(node: PMNode) {
    if (node.type !== this.node.type) return false;
    this.node = node;
    this.apply();
    this.parts.update(node);
    if (JSON.stringify([node.attrs.kind, node.attrs.source]) !== this.shown) void this.draw();
    return true;
  }

  /** The title slot's events are its own. */
  stopEvent(event: Event): boolean {
    return this.parts.owns(event.target as Node | null) || this.handle.contains(event.target as Node | null);
  }

  ignoreMutation(_m: ViewMutationRecord) {
    return true;
  }

  destroy() {
    this.alive = false;
    this.stopTheme();
    this.parts.destroy();
  }
}

function editorOfView(view: EditorView): Editor | undefined {
  return (view.dom as HTMLElement & { editor?: Editor }).editor;
}

function openBuilder(view: EditorView, state: ChartBuilderState) {
  view.dom.dispatchEvent(new CustomEvent(CHART_OPEN_EVENT, { detail: state, bubbles: true }));
}

export const ChartViews = Extension.create<{ notify: (t: string) => void }>({
  name: 'chartViews',
  addOptions: () => ({ notify: () => {} }),
  addCommands() {
    return {
      openChartBuilder:
        (options) =>
        ({ view }) => {
          openBuilder(view, { ...options });
          return true;
        },
      updateChart:
        (pos, attrs) =>
        ({ state, dispatch }) => {
          if (typeof pos !== 'number') return false;
          const node = state.doc.nodeAt(pos);
          if (!node || node.type.name !== 'chart') return false;
          const next: Record<string, unknown> = { ...node.attrs };
          for (const k of CHART_ATTRS) if (k in attrs) next[k] = attrs[k];
          if (dispatch) dispatch(state.tr.setNodeMarkup(pos, undefined, next));
          return true;
        },
      insertChart:
        (attrs) =>
        ({ state, dispatch }) => {
          const { schema } = state;
          const picked: Record<string, unknown> = {};
          for (const k of CHART_ATTRS) if (k in attrs) picked[k] = attrs[k];
          const chart = schema.nodes.chart.create(picked);
          const para = schema.nodes.paragraph.create();
          const $f = state.selection.$from;
          const tr = state.tr;
          let at: number;
          if ($f.depth === 1 && $f.parent.type.name === 'paragraph' && $f.parent.content.size === 0) {
            at = $f.before(1);
            tr.replaceWith(at, $f.after(1), [chart, para]);
          } else {
            at = state.selection.from;
            tr.insert(at, [chart, para]);
          }
          // the caret goes into the new paragraph, after the chart wherever the insert put it
          const mapped = tr.mapping.map(at, -1);
          let paraPos = -1;
          tr.doc.nodesBetween(mapped, Math.min(tr.doc.content.size, mapped + chart.nodeSize + para.nodeSize + 2), (n, p) => {
            if (paraPos < 0 && n.type.name === 'chart') paraPos = p + n.nodeSize;
            return paraPos < 0;
          });
          if (paraPos >= 0) tr.setSelection(TextSelection.near(tr.doc.resolve(Math.min(tr.doc.content.size, paraPos + 1))));
          if (dispatch) dispatch(tr.scrollIntoView());
          return true;
        },
    };
  },
  addProseMirrorPlugins() {
    const notify = (t: string) => this.options.notify(t);
    return [
      new Plugin({
        key: new PluginKey('chartViews'),
        props: { nodeViews: { chart: (node, view, getPos) => new ChartView(node, view, getPos, notify) } },
      }),
    ];
  },
});
