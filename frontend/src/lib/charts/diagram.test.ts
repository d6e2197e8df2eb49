import { describe, expect, it } from 'vitest';
import { MINDMAP_MAX_BRANCHES, MINDMAP_MAX_DEPTH, chartIsValid, defaultSource, diagramOf } from './diagram';
import { mix } from './render';

describe('chart diagram text', () => {
  it('writes every kind from its source, labels and ids cleaned', () => {
    const flow = diagramOf('flowchart', {
      direction: 'LR',
      nodes: [
        { id: 'a-1 x', label: 'say "hi" <b>\nnow', shape: 'diamond' },
        { id: '', label: '', shape: 'circle' },
        { id: 'c', label: 'c', shape: 'odd' },
      ],
      edges: [
        { from: 'a-1 x', to: '', label: 'yes' },
        { from: 'a-1 x', to: 'c];click a call x()', label: ' ' },
      ],
    }).text;
    expect(flow).toBe('flowchart LR\n  a_1_x{"say #quot;hi#quot; b now"}\n  n((" "))\n  c["c"]\n  a_1_x -->|"yes"| n\n  a_1_x --> c__click_a_call_x__');
    expect(diagramOf('mindmap', { central: '', branches: [{ id: 'b', label: 'one', children: [{ id: 'c', label: 'two', children: [] }] }] }).text).toBe(
      'mindmap\n  root(("idea"))\n    one\n      two',
    );
    expect(diagramOf('timeline', { title: 'plan', events: [{ date: '2024', label: 'start', kind: 'milestone' }, { date: '', label: '', kind: 'event' }, { date: '', label: 'x', kind: 'event' }] }).text).toBe(
      'timeline\n  title plan\n  2024 : ★ start\n  · : x',
    );
    expect(diagramOf('pie', { a: 1 }).text).toBe('');
    expect(diagramOf('flowchart', null).text).toBe('');
  });

  it('cuts a mind map that is too deep or too large, and says so', () => {
    let deep: { id: string; label: string; children: unknown[] } = { id: 'x', label: 'leaf', children: [] };
    for (let i = 0; i < 5000; i++) deep = { id: `b${i}`, label: 'l', children: [deep] };
    const d = diagramOf('mindmap', { central: 'c', branches: [deep] });
    expect(d.truncated).toBe(true);
    expect(d.text.split('\n').length).toBe(2 + MINDMAP_MAX_DEPTH);
    const wide = diagramOf('mindmap', { central: 'c', branches: Array.from({ length: 1000 }, (_, i) => ({ id: `b${i}`, label: 'l', children: [] })) });
    expect(wide.truncated).toBe(true);
    expect(wide.text.split('\n').length).toBe(2 + MINDMAP_MAX_BRANCHES);
    expect(diagramOf('mindmap', defaultSource('mindmap')).truncated).toBe(false);
  });

  it('needs a date on every timeline event', () => {
    expect(chartIsValid('timeline', defaultSource('timeline'))).toBe(false);
    expect(chartIsValid('timeline', { title: '', events: [] })).toBe(true);
    expect(chartIsValid('flowchart', defaultSource('flowchart'))).toBe(true);
  });

  it('mixes theme colours channel by channel', () => {
    expect(mix('#1a1410', '#f5f0e8', 0.25)).toBe('#' + [0x1a * 0.25 + 0xf5 * 0.75, 0x14 * 0.25 + 0xf0 * 0.75, 0x10 * 0.25 + 0xe8 * 0.75].map((v) => Math.round(v).toString(16).padStart(2, '0')).join(''));
  });
});
