// The chart block in the editor: its diagram drawn by mermaid, drawn again when its kind or
// source changes or the colour tone does, at most one drawing at a time.

import { Extension } from '@tiptap/core';
import { Plugin, PluginKey } from '@tiptap/pm/state';
import type { Node as PMNode } from '@tiptap/pm/model';
import type { EditorView, NodeView } from '@tiptap/pm/view';
import { drawChart, onThemeChange } from './render';

const PRESETS: Record<string, number> = { s: 320, m: 480, l: 640 };

class ChartView implements NodeView {
  dom: HTMLElement;
  private area: HTMLElement;
  private drawing = false;
  private again = false;
  private alive = true;
  private shown = '';
  private stopTheme: () => void;

  constructor(private node: PMNode, view: EditorView, getPos: () => number | undefined, private notify: (t: string) => void) {
    this.dom = document.createElement('div');
    this.dom.className = 'chart-block';
    this.dom.dataset.type = 'chart';
    this.dom.contentEditable = 'false';
    this.area = document.createElement('div');
    this.area.className = 'chart-render';
    this.area.textContent = `◇ ${node.attrs.kind || 'chart'}`;
    this.dom.append(this.area);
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

  private apply() {
    const a = this.node.attrs;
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
    if (JSON.stringify([node.attrs.kind, node.attrs.source]) !== this.shown) void this.draw();
    return true;
  }

  ignoreMutation() {
    return true;
  }

  destroy() {
    this.alive = false;
    this.stopTheme();
  }
}

export const ChartViews = Extension.create<{ notify: (t: string) => void }>({
  name: 'chartViews',
  addOptions: () => ({ notify: () => {} }),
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
