// Mock bodies of the line and block commands: a page's lines with dense positions, and blocks
// with their items.
import type { BlockItem, BlockWithItems, Line } from '../commands/types';
import { clone, MockDb, optStr, str, uuid, type Handlers } from './store';

export function lineCommands(db: MockDb): Handlers {
  function newLine(pageId: string, position: number, text: string, state: string, pause: number | null): Line {
    return {
      id: uuid(),
      page_id: pageId,
      position,
      text,
      state,
      margin_mark: false,
      is_commitment: false,
      commitment_confirmed: false,
      commitment_closed: false,
      commitment_context: null,
      pause_duration_ms: pause,
      created_at: db.stamp(),
    };
  }

  const lineOwner = (lineId: unknown): [Line[], number] | null => {
    for (const ls of db.s.lines.values()) {
      const i = ls.findIndex((l) => l.id === lineId);
      if (i >= 0) return [ls, i];
    }
    return null;
  };

  const linesFor = (pageId: string) => {
    const ls = db.s.lines.get(pageId) ?? [];
    db.s.lines.set(pageId, ls);
    return ls;
  };

  const renumber = (ls: Line[]) => ls.forEach((l, i) => (l.position = i + 1));

  const allItems = () => [...db.s.blocks.values()].flatMap((b) => b.items);

  return {
    save_line: (a) => {
      const pageId = str(a.pageId);
      const input = (a.input ?? {}) as Record<string, unknown>;
      const ls = linesFor(pageId);
      const pause = typeof input.pause_duration_ms === 'number' ? input.pause_duration_ms : null;
      const line = newLine(pageId, ls.length + 1, str(input.text), str(input.state), pause);
      ls.push(line);
      const p = db.pageById(pageId);
      if (p) p.updated_at = db.stamp();
      return clone(line);
    },
    insert_line_at: (a) => {
      const pageId = str(a.pageId);
      const ls = linesFor(pageId);
      const pos = Math.max(1, Math.min(Number(a.position) || 1, ls.length + 1));
      const line = newLine(pageId, pos, str(a.text), 'settled', null);
      ls.splice(pos - 1, 0, line);
      renumber(ls);
      return clone(line);
    },
    delete_line: (a) => {
      const found = lineOwner(a.lineId);
      if (found) {
        found[0].splice(found[1], 1);
        renumber(found[0]);
      }
      return null;
    },
    update_line_text: (a) => {
      const found = lineOwner(a.lineId);
      if (found) found[0][found[1]].text = str(a.text);
      return null;
    },
    reorder_lines: (a) => {
      const ls = db.s.lines.get(str(a.pageId)) ?? [];
      const ids = Array.isArray(a.lineIds) ? a.lineIds : [];
      ids.forEach((id, i) => {
        const l = ls.find((x) => x.id === id);
        if (l) l.position = i + 1;
      });
      ls.sort((x, y) => x.position - y.position);
      return null;
    },
    strike_line: () => null,

    create_block: (a) => {
      const b: BlockWithItems = {
        block: {
          id: uuid(),
          page_id: str(a.pageId),
          block_type: str(a.blockType),
          name: optStr(a.name) || null,
          position: 1,
          is_shared: false,
          created_at: db.stamp(),
        },
        items: [],
      };
      db.s.blocks.set(b.block.id, b);
      return clone(b);
    },
    add_block_item: (a) => {
      const b = db.s.blocks.get(str(a.blockId));
      if (!b) return null;
      const item: BlockItem = {
        id: uuid(),
        block_id: b.block.id,
        text: str(a.text),
        state: 'open',
        position: b.items.reduce((m, i) => Math.max(m, i.position), 0) + 1,
        created_at: db.stamp(),
      };
      b.items.push(item);
      return clone(item);
    },
    update_block_item_state: (a) => {
      for (const i of allItems()) if (i.id === a.itemId) i.state = str(a.state);
      return null;
    },
    update_block_item_text: (a) => {
      for (const i of allItems()) if (i.id === a.itemId) i.text = str(a.text);
      return null;
    },
    get_blocks_for_page: (a) => clone([...db.s.blocks.values()].filter((b) => b.block.page_id === a.pageId)),
    promote_block_to_shared: (a) => {
      const b = db.s.blocks.get(str(a.blockId));
      if (b) b.block.is_shared = true;
      return null;
    },
    get_inherited_shared_blocks: (a) => {
      const out: BlockWithItems[] = [];
      const seen = new Set<string>();
      let cur = db.pageById(a.pageId);
      let parent = cur?.parent_id ? db.pageById(cur.parent_id) : null;
      while (parent && !seen.has(parent.id)) {
        seen.add(parent.id);
        const pid = parent.id;
        out.push(...[...db.s.blocks.values()].filter((b) => b.block.page_id === pid && b.block.is_shared));
        cur = parent;
        parent = cur.parent_id ? db.pageById(cur.parent_id) : null;
      }
      return clone(out);
    },
  };
}
