// Generated pastes through the paste routes of a live editor: whatever flavours a paste offers,
// the handler never throws, the document stays one the schema takes, and what lands holds no
// script, no event handler and no link to a disallowed address. (Which pictures and attributes
// the HTML filter keeps is checked in sanitize.property.test.ts, under jsdom: the walk of the
// filter in this suite's test DOM lets through what no browser's does.)
import { afterAll, describe, expect, it } from 'vitest';
import fc from 'fast-check';
import { Editor } from '@tiptap/core';
import type { Node as PMNode } from '@tiptap/pm/model';
import { editorExtensions } from '../editor/extensions';
import { isAllowedLinkAddress } from '../doc/linkAddress';
import { badNodes, htmlReadAlike as html, markdown, params, reparsed, runs } from './pasteArbitraries';

describe('pastes, generated,', () => {
  describe('through the paste routes of a live editor', () => {
    const element = document.createElement('div');
    document.body.append(element);
    const editor = new Editor({ element, extensions: editorExtensions({ getPageId: () => 'pg', placeholder: '' }) });
    afterAll(() => editor.destroy());
    const paste = (flavours: Record<string, string>) => {
      const data = new DataTransfer();
      for (const [type, v] of Object.entries(flavours)) data.setData(type, v);
      editor.view.dom.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
    };

    // Pages that once made the HTML route throw (a page ending inside an empty container).
    it.each(['!<blockquote>', '<p>a</p><ul><li></li></ul>', '<h5><tbody><ol></ol>!', '<p>x</p><div data-type="qa-block"></div>'])(
      'lands a page that ends inside an empty container: %s',
      (page) => {
        editor.commands.setContent({ type: 'doc', content: [{ type: 'paragraph', content: [{ type: 'text', text: 'here' }] }] });
        expect(() => paste({ 'text/html': page })).not.toThrow();
        expect(() => editor.state.doc.check()).not.toThrow();
        expect(editor.getText()).toContain(page.includes('!') ? '!' : page.includes('<p>a') ? 'a' : 'x');
      },
    );

    // An address pasted over a selection linked it whatever its scheme.
    it.each(['file:///etc/passwd', 'ftp://e.x/a', 'https://example.org/x', 'example.org'])('links a selection with %s only when allowed', (address) => {
      editor.commands.setContent({ type: 'doc', content: [{ type: 'paragraph', content: [{ type: 'text', text: 'here' }] }] });
      editor.commands.setTextSelection({ from: 1, to: 3 });
      paste({ 'text/plain': address });
      const hrefs: string[] = [];
      editor.state.doc.descendants((n) => void n.marks.forEach((m) => m.type.name === 'link' && hrefs.push(m.attrs.href)));
      expect(hrefs.every((h) => isAllowedLinkAddress(h)), hrefs.join()).toBe(true);
      if (!address.startsWith('f')) expect(hrefs.length).toBeGreaterThan(0);
    });

    it('lands no script, handler or disallowed link, whatever the flavours', () => {
      fc.assert(
        fc.property(fc.option(html, { nil: undefined }), fc.option(fc.oneof(markdown, html), { nil: undefined }), (h, plain) => {
          editor.commands.setContent({ type: 'doc', content: [{ type: 'paragraph', content: [{ type: 'text', text: 'here' }] }] });
          editor.commands.setTextSelection({ from: 1, to: 3 });
          const flavours: Record<string, string> = {};
          if (h !== undefined) flavours['text/html'] = h;
          if (plain !== undefined) flavours['text/plain'] = plain;
          paste(flavours);
          const nodes: PMNode[] = [];
          editor.state.doc.forEach((n) => nodes.push(n));
          expect(badNodes(nodes, false), JSON.stringify(flavours)).toEqual([]);
          expect(() => editor.state.doc.check(), JSON.stringify(flavours)).not.toThrow();
          const out = reparsed(editor.getHTML());
          expect(out.querySelector('script, style, iframe, object, embed, svg, math, template'), editor.getHTML()).toBeNull();
          for (const el of out.querySelectorAll('*')) {
            for (const a of el.attributes) expect(a.name.startsWith('on'), `${el.localName}[${a.name}] in ${editor.getHTML()}`).toBe(false);
            const href = el.getAttribute('href');
            if (href !== null) expect(isAllowedLinkAddress(href), `${href} in ${editor.getHTML()}`).toBe(true);
          }
        }),
        { ...params, numRuns: Math.max(1, Math.round(runs / 3)) },
      );
    }, 30_000);
  });
});
