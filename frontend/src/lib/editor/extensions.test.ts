import { describe, expect, it } from 'vitest';
import { Editor } from '@tiptap/core';
import { staticExtensions } from './extensions';

const p = (text?: string) => ({ type: 'paragraph', ...(text ? { content: [{ type: 'text', text }] } : {}) });
const DOC = {
  type: 'doc',
  content: [
    { type: 'list', attrs: { blockTitle: 'todo' }, content: [{ type: 'listItem', attrs: { marker: 'task', checked: true }, content: [p('a')] }] },
    { type: 'codeBlock', attrs: { language: 'js' }, content: [{ type: 'text', text: 'let a' }] },
    { type: 'table', content: [{ type: 'tableRow', content: [{ type: 'tableCell', content: [p('c')] }] }] },
    p('end'),
  ],
};

function mount(trailingNode: boolean, editable: boolean) {
  const element = document.createElement('div');
  document.body.append(element);
  const editor = new Editor({ element, extensions: staticExtensions(trailingNode), content: DOC, editable });
  return { editor, element };
}

describe('the static extension set', () => {
  it('draws containers in their shells with slots and fields off while read-only', () => {
    const { editor, element } = mount(true, false);
    const shells = [...element.querySelectorAll('.ProseMirror > .block-shell')] as HTMLElement[];
    expect(shells.map((s) => s.dataset.board)).toEqual(['list', 'codeBlock', 'table']);
    expect(shells[0].dataset.blockTitle).toBe('todo');
    // a shell's slot and fields are live while it is in use: each shell in turn under the pointer
    const fields = () =>
      shells.map((s) => {
        s.dispatchEvent(new MouseEvent('mouseover', { bubbles: true }));
        return [...s.querySelectorAll<HTMLInputElement>('.board-title-slot, .code-block-lang')].map((f) => f.disabled);
      });
    expect(fields()).toEqual([[true], [true, true], [true]]);
    expect(element.querySelector('li')!.dataset.checked).toBe('true');
    // ids are never assigned in previews
    expect(editor.getJSON().content!.every((n) => !n.attrs?.blockId)).toBe(true);
    editor.setEditable(true);
    expect(fields()).toEqual([[false], [false, false], [false]]);
    editor.destroy();
  });

  it('keeps the trailing empty paragraph only where asked', () => {
    for (const [trailing, last] of [[true, 'paragraph'], [false, 'codeBlock']] as const) {
      const { editor } = mount(trailing, true);
      editor.commands.insertContentAt(editor.state.doc.content.size, { type: 'codeBlock', content: [{ type: 'text', text: 'x' }] });
      expect(editor.state.doc.lastChild!.type.name).toBe(last);
      editor.destroy();
    }
  });
});
