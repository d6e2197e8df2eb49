import { describe, expect, it } from 'vitest';
import { Editor } from '@tiptap/core';
import { staticExtensions } from './extensions';
import { ListNumbers, listNumbersKey } from './listNumbers';
import { FindReplace, findStateOf } from './findReplace';

const p = (text?: string) => ({ type: 'paragraph', ...(text ? { content: [{ type: 'text', text }] } : {}) });
const li = (marker: string, ...content: object[]) => ({ type: 'listItem', attrs: { marker, checked: false }, content });

function mount(content: object[]) {
  const element = document.createElement('div');
  document.body.append(element);
  return new Editor({ element, extensions: [...staticExtensions(), ListNumbers, FindReplace], content: { type: 'doc', content } });
}

/** The numbers drawn on the ordered items, in document order ("-" for an item without one). */
const drawn = (ed: Editor) => [...ed.view.dom.querySelectorAll('li')].map((el) => el.getAttribute('data-ordinal') ?? '-').join(' ');

describe('ordered list numbers', () => {
  it('count the ordered items of their own list, nested lists apart, and follow edits', () => {
    const ed = mount([
      { type: 'list', content: [li('ordered', p('a'), { type: 'list', content: [li('ordered', p('a1')), li('ordered', p('a2'))] }), li('bullet', p('b')), li('ordered', p('c'))] },
      { type: 'list', content: [li('ordered', p('x'))] },
    ]);
    expect(drawn(ed)).toBe('1 1 2 - 2 1');
    // text typed into an item keeps every number
    ed.commands.insertContentAt(4, 'typed ');
    expect(drawn(ed)).toBe('1 1 2 - 2 1');
    // a marker change renumbers the list it is in
    let bullet = -1;
    ed.state.doc.descendants((n, pos) => {
      if (bullet < 0 && n.type.name === 'listItem' && n.attrs.marker === 'bullet') bullet = pos;
    });
    ed.commands.command(({ tr }) => !!tr.setNodeAttribute(bullet, 'marker', 'ordered'));
    expect(drawn(ed)).toBe('1 1 2 2 3 1');
    // a removed item renumbers the ones after it
    const first = ed.state.doc.firstChild!;
    ed.commands.deleteRange({ from: 1, to: 1 + first.child(0).nodeSize });
    expect(drawn(ed)).toBe('1 2 1');
    ed.destroy();
  });

  it('are counted for the whole page but drawn only inside the range near the screen', () => {
    const ed = mount([{ type: 'list', content: Array.from({ length: 40 }, (_, i) => li('ordered', p(`item ${i}`))) }]);
    const item = (i: number) => {
      let at = -1;
      ed.state.doc.firstChild!.forEach((_n, off, k) => k === i && (at = 1 + off));
      return at;
    };
    const show = (from: number, to: number) => ed.view.dispatch(ed.state.tr.setMeta(listNumbersKey, { win: { from, to } }));
    const numbers = () => drawn(ed).split(' ');
    show(item(10) + 1, item(13) - 1);
    expect(numbers().slice(8, 15)).toEqual(['-', '-', '11', '12', '13', '-', '-']);
    expect(numbers().filter((x) => x !== '-')).toHaveLength(3);
    // a new first item renumbers the whole list; only the drawn ones are touched
    ed.commands.insertContentAt(1, li('ordered', p('new')));
    expect(numbers().filter((x) => x !== '-')).toEqual(['12', '13', '14']);
    expect(listNumbersKey.getState(ed.state)!.all.find().length).toBe(41);
    // the whole document again
    ed.view.dispatch(ed.state.tr.setMeta(listNumbersKey, { win: null }));
    expect(numbers()).toEqual(Array.from({ length: 41 }, (_, i) => String(i + 1)));
    ed.destroy();
  });
});

describe('find marks', () => {
  it('mark the matches and follow the text through edits', () => {
    const ed = mount([p('one stone'), p('no match'), p('stone')]);
    ed.commands.setFindQuery('stone');
    const marked = () => [...ed.view.dom.querySelectorAll('.find-match')].map((e) => e.textContent);
    expect(findStateOf(ed.state).matches.length).toBe(2);
    expect(marked()).toEqual(['stone', 'stone']);
    ed.commands.insertContentAt(1, 'a ');
    expect(marked()).toEqual(['stone', 'stone']);
    expect(ed.view.dom.querySelector('.find-match-active')?.textContent).toBe('stone');
    ed.commands.setFindQuery('');
    expect(marked()).toEqual([]);
    ed.destroy();
  });
});
