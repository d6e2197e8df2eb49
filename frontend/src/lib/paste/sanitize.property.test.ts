// @vitest-environment jsdom
// Generated hostile pages through the HTML filter and the editor's parse of what it keeps: no
// element or attribute outside the allow-list, no link to a disallowed address, no picture from
// outside, also once the filtered text is read again by a fresh parser. In jsdom, whose HTML
// parser reads markup as browsers do (the test DOM of the other suites does not for some broken
// markup, which would blame the filter for the test DOM's reading).
import { describe, expect, it } from 'vitest';
import fc from 'fast-check';
import { getSchema } from '@tiptap/core';
import type { Node as PMNode } from '@tiptap/pm/model';
import { editorExtensions } from '../editor/extensions';
import { parsePastedHtml, sanitizePastedDom, sanitizePastedHtml } from './sanitize';
import { badNodes, breaches, html, params, reparsed } from './pasteArbitraries';

describe('pasted HTML, generated', () => {
  const schema = getSchema(editorExtensions({ getPageId: () => 'pg', placeholder: '' }));

  it('filters to the allow-list, and the filtered text read again still holds nothing else', () => {
    fc.assert(
      fc.property(html, (page) => {
        const body = sanitizePastedDom(page);
        if (body) expect(breaches(body), page).toEqual([]);
        const clean = sanitizePastedHtml(page);
        if (clean !== null) expect(breaches(reparsed(clean)), `${page}\n=> ${clean}`).toEqual([]);
      }),
      params,
    );
  }, 30_000);

  it("reads into the editor's nodes with allowed links and no outside picture", () => {
    fc.assert(
      fc.property(html, (page) => {
        const frag = parsePastedHtml(page, schema);
        if (!frag) return;
        const nodes: PMNode[] = [];
        frag.forEach((n) => nodes.push(n));
        expect(badNodes(nodes), page).toEqual([]);
      }),
      params,
    );
  }, 30_000);

});
