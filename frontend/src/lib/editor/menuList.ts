// The floating list shared by the "/" and "@" menus: a listbox appended to the page body, kept in
// place by the suggestion plugin's floating mount and placed by the one popover rule. The focus
// stays in the editor; the selected row is announced through aria-activedescendant.

import { placePopover } from '../controls/placement';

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
  place(rect: DOMRect | null): void;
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
    destroy() {
      editorDom.removeAttribute('aria-activedescendant');
      el.remove();
    },
  };
  return list;
}
