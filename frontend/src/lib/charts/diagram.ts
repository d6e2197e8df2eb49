// Chart sources and the diagram text mermaid draws from them. Sources are structured data the
// user edits in the builder; nothing the user types reaches the diagram text unescaped: labels
// lose their quotes, angle brackets and breaks, and identifiers keep only letters, digits and
// "_". Mind maps are walked with a bound on depth and size, so a hostile or damaged source
// cannot make the drawing run away.

export type ChartKind = 'flowchart' | 'mindmap' | 'timeline';
export const CHART_KINDS: ChartKind[] = ['flowchart', 'mindmap', 'timeline'];

export interface FlowNode { id: string; label: string; shape: 'rect' | 'rounded' | 'diamond' | 'circle' }
export interface FlowEdge { from: string; to: string; label: string }
export interface FlowSource { direction: 'TB' | 'LR'; nodes: FlowNode[]; edges: FlowEdge[] }
export interface Branch { id: string; label: string; children: Branch[] }
export interface MindSource { central: string; branches: Branch[] }
export interface TimeEvent { date: string; label: string; kind: 'event' | 'milestone' }
export interface TimeSource { title: string; events: TimeEvent[] }

/** Mind maps deeper or larger than this are cut, and the cut is reported. */
export const MINDMAP_MAX_DEPTH = 8;
export const MINDMAP_MAX_BRANCHES = 200;

export function defaultSource(kind: ChartKind): Record<string, unknown> {
  switch (kind) {
    case 'flowchart':
      return {
        direction: 'TB',
        nodes: [
          { id: 'a', label: '', shape: 'rect' },
          { id: 'b', label: '', shape: 'rect' },
        ],
        edges: [{ from: 'a', to: 'b', label: '' }],
      };
    case 'mindmap':
      return { central: '', branches: [{ id: 'b1', label: '', children: [] }, { id: 'b2', label: '', children: [] }] };
    case 'timeline':
      return { title: '', events: [{ date: '', label: '', kind: 'event' }, { date: '', label: '', kind: 'event' }] };
  }
}

export function escapeLabel(v: unknown): string {
  if (v === null || v === undefined) return '';
  const t = String(v).trim();
  if (t === '') return ' ';
  return t.replace(/"/g, '#quot;').replace(/\r\n|\r|\n/g, ' ').replace(/[<>]/g, '');
}

export function cleanId(v: unknown): string {
  const s = String(v ?? '').replace(/[^\p{L}\p{N}_]/gu, '_');
  return s === '' ? 'n' : s;
}

const list = (v: unknown): Record<string, unknown>[] =>
  Array.isArray(v) ? v.filter((x): x is Record<string, unknown> => !!x && typeof x === 'object') : [];

const SHAPES: Record<string, [string, string]> = { rounded: ['(', ')'], diamond: ['{', '}'], circle: ['((', '))'] };

export interface Diagram {
  text: string;
  /** Set when a mind map was cut to the bounds. */
  truncated: boolean;
}

/** The diagram text of a chart; empty when the kind or source is missing or unknown. */
export function diagramOf(kind: unknown, source: unknown): Diagram {
  const s = source && typeof source === 'object' && !Array.isArray(source) ? (source as Record<string, unknown>) : null;
  if (!s || !CHART_KINDS.includes(kind as ChartKind)) return { text: '', truncated: false };
  const lines: string[] = [];
  let truncated = false;
  if (kind === 'flowchart') {
    lines.push(`flowchart ${s.direction === 'LR' ? 'LR' : 'TB'}`);
    for (const n of list(s.nodes)) {
      const [open, close] = SHAPES[String(n.shape)] ?? ['[', ']'];
      lines.push(`  ${cleanId(n.id)}${open}"${escapeLabel(n.label)}"${close}`);
    }
    for (const e of list(s.edges)) {
      const label = String(e.label ?? '').trim();
      lines.push(label ? `  ${cleanId(e.from)} -->|"${escapeLabel(e.label)}"| ${cleanId(e.to)}` : `  ${cleanId(e.from)} --> ${cleanId(e.to)}`);
    }
  } else if (kind === 'mindmap') {
    lines.push('mindmap');
    const central = String(s.central ?? '').trim();
    lines.push(`  root(("${central ? escapeLabel(s.central) : 'idea'}"))`);
    let count = 0;
    const walk = (branches: Record<string, unknown>[], depth: number) => {
      for (const b of branches) {
        if (count >= MINDMAP_MAX_BRANCHES || depth > MINDMAP_MAX_DEPTH) {
          truncated = true;
          return;
        }
        count++;
        lines.push(`${' '.repeat(2 * depth + 2)}${escapeLabel(b.label)}`);
        const kids = list(b.children);
        if (kids.length) walk(kids, depth + 1);
      }
    };
    walk(list(s.branches), 1);
  } else {
    lines.push('timeline');
    const title = String(s.title ?? '');
    if (title !== '') lines.push(`  title ${escapeLabel(title)}`);
    for (const e of list(s.events)) {
      const date = String(e.date ?? '').trim();
      const label = String(e.label ?? '').trim();
      if (!date && !label) continue;
      const text = label ? `${e.kind === 'milestone' ? '★ ' : ''}${String(e.label)}` : ' ';
      lines.push(`  ${date ? escapeLabel(e.date) : '·'} : ${label ? escapeLabel(text) : ' '}`);
    }
  }
  return { text: lines.join('\n'), truncated };
}

/** Timelines need a date on every event; the other kinds are always valid. */
export function chartIsValid(kind: ChartKind, source: Record<string, unknown>): boolean {
  return kind !== 'timeline' || list(source.events).every((e) => String(e.date ?? '').trim() !== '');
}
