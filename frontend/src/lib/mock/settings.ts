// Mock bodies that the settings dialog needs beyond the plain settings: a lock that keeps a
// passphrase and answers the native texts, the login entry, the export's folders held in memory
// (so a check can read what an export wrote).
import { emptyStore, MockDb, str, type Handlers } from './store';

export interface MockFolder {
  files: Record<string, string>;
  images: Record<string, string>;
}

const byDayThenNumber = (a: { date: string; page_number: number }, b: { date: string; page_number: number }) =>
  a.date < b.date ? -1 : a.date > b.date ? 1 : a.page_number - b.page_number;

/** As the native copy: only files of the data folder's images and blobs folders. */
const DATA_IMAGE = /^\/data\/(images\/[^/]+|blobs\/.+)$/;

export function settingsCommands(db: MockDb): Handlers {
  let passphrase: string | null = null;
  let startAtLogin = false;
  const folders = new Map<string, MockFolder>();
  const chars = (s: string) => [...s].length;
  const writeOne = (dir: string, rel: string, content: string) => {
    if (rel.startsWith('/') || rel.split('/').includes('..')) throw 'parent-dir traversal rejected';
    folders.get(dir)!.files[rel] = content;
  };

  const handlers: Handlers = {
    check_encryption_status: () => passphrase !== null,
    setup_encryption: (a) => {
      const p = str(a.passphrase);
      if (chars(p) < 8) throw 'the passphrase needs at least 8 characters';
      if (passphrase !== null) throw 'the lock is already on';
      passphrase = p;
      db.s.settings.encryption_enabled = 'true';
      return null;
    },
    change_passphrase: (a) => {
      if (chars(str(a.next)) < 8) throw 'the new passphrase needs at least 8 characters';
      if (passphrase === null || str(a.current) !== passphrase) throw 'that is not the current passphrase';
      passphrase = str(a.next);
      return null;
    },
    remove_encryption: (a) => {
      if (passphrase === null || str(a.current) !== passphrase) throw 'that is not the current passphrase';
      passphrase = null;
      db.s.settings.encryption_enabled = 'false';
      return null;
    },
    delete_all_data: () => {
      db.s = emptyStore();
      passphrase = null;
      return null;
    },
    get_start_at_login: () => startAtLogin,
    set_start_at_login: (a) => (startAtLogin = !!a.enabled),

    export_trail_folder_list_data: () => {
      const lineages = [...db.s.lineages.values()].map((l) => ({ id: l.id, name: l.name, mode: l.mode, parent_id: l.parent_id, created_at: l.created_at }));
      const pages = db
        .allPages()
        .sort(byDayThenNumber)
        .map((p) => ({ id: p.id, date: p.date, page_number: p.page_number, lineage_id: p.lineage_id, what_matters_now: p.what_matters_now, content_json: p.content_json, created_at: p.created_at, updated_at: p.updated_at }));
      const withSource = db.s.pins.filter((p) => p.source_page_id);
      return {
        lineages,
        pages,
        pins: withSource
          .sort((a, b) => a.position - b.position)
          .map((p) => ({ id: p.id, lineage_id: p.lineage_id, source_page_id: p.source_page_id, object_type: p.object_type, title: p.title, content: p.content, position: p.position, auto_insert: !!p.auto_insert, created_at: p.created_at, updated_at: p.updated_at })),
        skipped_orphan_pin_count: db.s.pins.length - withSource.length,
      };
    },
    export_trail_folder_list_index: () => {
      const data = handlers.export_trail_folder_list_data({}) as { pages: Record<string, unknown>[] };
      return { ...data, pages: data.pages.map(({ content_json: _text, ...rest }) => rest) };
    },
    export_trail_folder_page_texts: (a) => {
      const ids = Array.isArray(a.ids) ? a.ids.map(str) : [];
      const byId = new Map(db.allPages().map((p) => [p.id, p.content_json ?? null]));
      return ids.map((id) => byId.get(id) ?? null);
    },
    export_trail_folder_prepare: (a) => {
      const dir = str(a.targetDir);
      if (dir === '') throw 'empty target path';
      const f = folders.get(dir);
      if (f && Object.keys(f.files).length + Object.keys(f.images).length > 0 && !a.overwrite) throw 'folder is not empty';
      if (!f) folders.set(dir, { files: {}, images: {} });
      return null;
    },
    export_trail_folder_write: (a) => {
      writeOne(str(a.targetDir), str(a.relativePath), str(a.content));
      return null;
    },
    export_trail_folder_write_batch: (a) => {
      for (const f of Array.isArray(a.files) ? (a.files as { path?: unknown; content?: unknown }[]) : []) {
        try {
          writeOne(str(a.targetDir), str(f.path), str(f.content));
        } catch (e) {
          throw `${str(f.path)}: ${String(e)}`;
        }
      }
      return null;
    },
    export_trail_folder_copy_image: (a) => {
      const f = folders.get(str(a.targetDir));
      const src = str(a.srcPath);
      if (!f || !DATA_IMAGE.test(src)) return false;
      const name = str(a.destFilename);
      if (f.images[name] === src) return false;
      f.images[name] = src;
      return true;
    },

    export_trail_folder_copy_images: (a) => {
      // A plain browser keeps no blobs: an image named by its hash has no local file.
      const images = Array.isArray(a.images) ? (a.images as { srcPath?: unknown; destFilename?: unknown }[]) : [];
      const withSource = images.filter((i) => typeof i.srcPath === 'string' && i.srcPath !== '');
      const f = folders.get(str(a.targetDir));
      let copied = 0;
      for (const i of withSource) {
        const src = str(i.srcPath);
        const name = str(i.destFilename);
        if (!f || !DATA_IMAGE.test(src) || f.images[name] === src) continue;
        f.images[name] = src;
        copied++;
      }
      return { resolved: withSource.length, copied, error: null };
    },

    // Pseudo-commands for checks.
    __mock_folder: (a) => folders.get(str(a.targetDir)) ?? null,
  };
  return handlers;
}
