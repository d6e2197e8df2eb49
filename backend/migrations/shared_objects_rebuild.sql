-- Rebuild of shared_objects with a nullable source_page_id, run by the migration runner after the
-- numbered scripts while source_page_id is still declared NOT NULL (once per database). The new
-- table carries every column any script adds to shared_objects, in the table's final order; a
-- future script that adds a column to shared_objects adds it here too, or the rebuild drops it.
PRAGMA foreign_keys = OFF;
BEGIN;
CREATE TABLE shared_objects_new (
  id TEXT PRIMARY KEY,
  lineage_id TEXT REFERENCES lineages(id),
  source_page_id TEXT REFERENCES pages(id),
  object_type TEXT NOT NULL,
  title TEXT,
  content TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'open',
  position INTEGER NOT NULL DEFAULT 0,
  auto_insert INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  applied_hlc_ts INTEGER NOT NULL DEFAULT 0,
  diverged INTEGER NOT NULL DEFAULT 0,
  hlc_created INTEGER NOT NULL DEFAULT 0,
  hlc_scope INTEGER NOT NULL DEFAULT 0,
  hlc_status INTEGER NOT NULL DEFAULT 0,
  hlc_content INTEGER NOT NULL DEFAULT 0,
  hlc_title INTEGER NOT NULL DEFAULT 0,
  hlc_auto_insert INTEGER NOT NULL DEFAULT 0,
  hlc_position INTEGER NOT NULL DEFAULT 0
);
INSERT INTO shared_objects_new SELECT id, lineage_id, source_page_id, object_type, title, content, status, position, auto_insert, created_at, updated_at, applied_hlc_ts, diverged, hlc_created, hlc_scope, hlc_status, hlc_content, hlc_title, hlc_auto_insert, hlc_position FROM shared_objects;
DROP TABLE shared_objects;
ALTER TABLE shared_objects_new RENAME TO shared_objects;
CREATE INDEX IF NOT EXISTS idx_shared_objects_lineage ON shared_objects(lineage_id);
CREATE INDEX IF NOT EXISTS idx_shared_objects_page ON shared_objects(source_page_id);
COMMIT;
PRAGMA foreign_keys = ON;
