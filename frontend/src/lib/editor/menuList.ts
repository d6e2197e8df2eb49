// The floating list shared by the "/" and "@" menus: a listbox appended to the page body, placed
// by the one popover rule against an anchor rectangle and kept there by Floating UI's auto-update.
// The focus stays in the editor; the selected row is announced through aria-activedescendant.

import { autoUpdate } from '@floating-ui/dom';
import { placePopover, type Rect } from '../controls/placement';

let seq = 0;

export interface MenuRow {
  /** The text of the row's parts: [class, text] pairs. */
  parts: [string, string][];
  section?: string;
  /** Whether the row shows as a section header line instead of a choice. */
}

export interface FloatingList {
  el: HTMLDivElement;
  /** Draws the rows (or the empty line) with `selected` marked; `reveal` scrolls it into view. */
  draw(rows: MenuRow[], selected: number, empty: string, sectionClass?: string, reveal?: boolean): void;
  place(rect: Rect | null): void;
  /**
   * Places the list against `anchor` now and keeps it there: again on a scroll of any of the
   * editor's scrolling ancestors and on a resize of the window or of the editor. A press outside
   * the list and the editor calls `dismiss`. Answers the function that stops all of it.
   */
  follow(anchor: () => Rect | null, dismiss: () => void): () => void;
  destroy(): void;
}

export function floatingList(
  klass: string,
  label: string,
  editorDom: HTMLElement,
  rowClass: string,
  onChoose: (i: number) => void,
  onHover?: (i: number) => void,
): FloatingList {
  const el = document.createElement('div');
  const id = `velbrin-menu-${++seq}`;
  el.className = klass;
  el.id = id;
  el.setAttribute('role', 'listbox');
  el.setAttribute('aria-label', label);
  // a long list scrolls, so the list itself is reachable from the keyboard (the rows are walked
  // from the editor, which keeps the focus)
  el.tabIndex = 0;
  el.style.position = 'fixed';
  el.style.visibility = 'hidden';
  el.style.top = '0';
  el.style.left = '0';
  // a press on the menu never takes the focus from the editor
  el.addEventListener('mousedown', (e) => e.preventDefault());
  document.body.appendChild(el);

  const list: FloatingList = {
    el,
    draw(rows, selected, empty, sectionClass, reveal = false) {
      el.replaceChildren();
      editorDom.removeAttribute('aria-activedescendant');
      if (rows.length === 0) {
        const none = document.createElement('div');
        none.className = `${klass}-empty`;
        none.setAttribute('role', 'presentation');
        none.textContent = empty;
        el.appendChild(none);
        return;
      }
      let group: HTMLElement = el;
      let lastSection: string | undefined;
      rows.forEach((row, i) => {
        if (row.section !== undefined && row.section !== lastSection) {
          lastSection = row.section;
          group = document.createElement('div');
          group.setAttribute('role', 'group');
          group.setAttribute('aria-label', row.section);
          const head = document.createElement('div');
          head.className = sectionClass ?? `${klass}-section`;
          head.setAttribute('aria-hidden', 'true');
          head.textContent = row.section;
          group.appendChild(head);
          el.appendChild(group);
        }
        const r = document.createElement('div');
        r.className = `${rowClass}${i === selected ? ' selected' : ''}`;
        r.id = `${id}-${i}`;
        r.setAttribute('role', 'option');
        r.setAttribute('aria-selected', i === selected ? 'true' : 'false');
        for (const [c, t] of row.parts) {
          const s = document.createElement('span');
          s.className = c;
          s.textContent = t;
          r.appendChild(s);
        }
        r.addEventListener('click', () => onChoose(i));
        r.addEventListener('mouseenter', () => {
          el.querySelectorAll('.hovered').forEach((x) => x.classList.remove('hovered'));
          r.classList.add('hovered');
          onHover?.(i);
        });
        group.appendChild(r);
        if (i === selected) {
          editorDom.setAttribute('aria-activedescendant', r.id);
          // only a row walked to from the keys can be out of view: a first drawing reads no layout
          if (reveal) queueMicrotask(() => r.scrollIntoView?.({ block: 'nearest' }));
        }
      });
    },
    place(rect) {
      if (!rect) return;
      el.style.maxHeight = '';
      const box = el.getBoundingClientRect();
      const win = { width: window.innerWidth, height: window.innerHeight };
      const p = placePopover(rect, { width: box.width, height: box.height }, win);
      el.style.top = `${p.top}px`;
      el.style.left = `${p.left}px`;
      el.style.maxHeight = `${Math.max(120, p.maxHeight)}px`;
      el.style.visibility = '';
    },
    follow(anchor, dismiss) {
      const update = () => list.place(anchor());
      const reference = {
        getBoundingClientRect: () => {
          const r = anchor();
          return r ? new DOMRect(r.left, r.top, r.width, r.height) : new DOMRect();
        },
        contextElement: editorDom,
      };
      // The list is placed by our own rule, so the update places it directly (no position is
      // computed for it first). Neither the observer of layout shifts (which measures the whole
      // editor as the key opens the menu) nor the one of element sizes (whose first report,
      // and the frame it asks for to watch the list again, would place the list a second time
      // and draw a second frame before the menu is shown) is on: each drawing places the list,
      // and the editor's own size is watched below.
      const stop = autoUpdate(reference, el, update, { elementResize: false, layoutShift: false });
      // the editor's size changes when its width does or a line wraps: the anchor may have moved
      let seen = false;
      const resized = new ResizeObserver(() => {
        if (seen) update();
        seen = true;
      });
      resized.observe(editorDom);
      const outside = (e: PointerEvent) => {
        const t = e.target;
        if (t instanceof Node && (el.contains(t) || editorDom.contains(t))) return;
        dismiss();
      };
      document.addEventListener('pointerdown', outside, true);
      return () => {
        stop();
        resized.disconnect();
        document.removeEventListener('pointerdown', outside, true);
      };
    },
    destroy() {
      editorDom.removeAttribute('aria-activedescendant');
      el.remove();
    },
  };
  return list;
}
