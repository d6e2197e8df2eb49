import { describe, expect, it } from 'vitest';
import { Editor, type JSONContent } from '@tiptap/core';
import { staticExtensions } from './extensions';

const p = (text?: string) => ({ type: 'paragraph', ...(text ? { content: [{ type: 'text', text }] } : {}) });
const qa = (q: string, a: string) => ({ type: 'qaBlock', content: [{ type: 'qaPair', content: [p(q), p(a)] }] });

/** The positions of the "open" markers the editor shows. */
const openAt = (element: HTMLElement) =>
  [...element.querySelectorAll('.qa-pair')].map((pair) => pair.querySelector('.block-state-open') !== null);

describe('the open markers of q&a pairs', () => {
  it('follow every kind of edit, in the touched blocks and nowhere else', () => {
    const element = document.createElement('div');
    document.body.append(element);
    const content = { type: 'doc', content: [qa('one?', ''), ...Array.from({ length: 40 }, (_, i) => p(`filler ${i}`)), qa('two?', 'yes'), qa('', '')] };
    const editor = new Editor({ element, extensions: staticExtensions(false), content });
    expect(openAt(element)).toEqual([true, false, false]);
    const pairs = () => {
      const out: { q: number; a: number }[] = [];
      editor.state.doc.descendants((n, pos) => {
        if (n.type.name === 'qaPair') out.push({ q: pos + 2, a: pos + 2 + n.child(0).nodeSize });
        return n.type.name !== 'qaPair';
      });
      return out;
    };
    // [what is done, the markers after it]
    const steps: [() => void, boolean[]][] = [
      [() => editor.chain().setTextSelection(pairs()[0].a).insertContent('answered').run(), [false, false, false]],
      [() => editor.commands.deleteRange({ from: pairs()[1].a, to: pairs()[1].a + 3 }), [false, true, false]],
      [() => editor.chain().setTextSelection(pairs()[2].q).insertContent('three?').run(), [false, true, true]],
      // a change far away keeps them where they are
      [() => editor.chain().setTextSelection(60).insertContent('x').run(), [false, true, true]],
      // a new block, and one removed
      [() => editor.commands.insertContentAt(0, qa('new?', '')), [true, false, true, true]],
      [() => editor.commands.deleteRange({ from: 0, to: editor.state.doc.firstChild!.nodeSize }), [false, true, true]],
      // one step replacing two blocks at once
      [() => editor.commands.insertContentAt({ from: 0, to: editor.state.doc.firstChild!.nodeSize }, [qa('a?', ''), qa('b?', '')]), [true, true, true, true]],
    ];
    for (const [act, want] of steps) {
      act();
      expect(openAt(element)).toEqual(want);
    }
    // the kept set equals one built afresh
    const fresh = new Editor({ element: document.createElement('div'), extensions: staticExtensions(false), content: editor.getJSON() });
    expect(openAt(fresh.view.dom.parentElement!)).toEqual(openAt(element));
    editor.destroy();
    fresh.destroy();
  });
});

describe('container shells', () => {
  const list = (...items: (JSONContent | JSONContent[])[]): JSONContent => ({ type: 'list', content: items.map((c) => ({ type: 'listItem', attrs: { marker: 'bullet' }, content: [c].flat() })) });
  const quote = (...content: JSONContent[]): JSONContent => ({ type: 'blockquote', content });
  /** For each list and quote in document order: whether it stands in a shell (else nested). */
  const shells = (element: HTMLElement) =>
    [...element.querySelectorAll('ul, blockquote')].map((el) => (el.parentElement!.classList.contains('block-shell') ? 'shell' : el.parentElement!.classList.contains('board-nested') ? 'nested' : 'plain'));

  it('are drawn for top-level containers only, wherever an edit puts them', () => {
    const element = document.createElement('div');
    document.body.append(element);
    const content = { type: 'doc', content: [p('a'), list(p('one'), [p('two'), list(p('deep'))]), quote(p('q'), list(p('in quote'))), p('z')] };
    const editor = new Editor({ element, extensions: staticExtensions(false), content });
    expect(shells(element)).toEqual(['shell', 'nested', 'shell', 'nested']);
    // many containers in one step, after a block and before another, and one inside a quote
    editor.commands.insertContentAt(3, [quote(p('new')), list(p('x'), [p('y'), quote(p('z'))]), p('between'), quote(p('last'))]);
    expect(shells(element)).toEqual(['shell', 'shell', 'nested', 'shell', 'shell', 'nested', 'shell', 'nested']);
    const inQuote = editor.state.doc.lastChild!.nodeSize;
    editor.commands.insertContentAt(editor.state.doc.content.size - inQuote - 1, list(p('nested late')));
    expect(shells(element).slice(-3)).toEqual(['shell', 'nested', 'nested']);
    editor.destroy();
  });
});
