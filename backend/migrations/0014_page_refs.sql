-- Page-to-page backlinks. No foreign keys: a source page's rows are rewritten on every save.
CREATE TABLE IF NOT EXISTS page_refs (
  source_page_id TEXT NOT NULL,
  target_page_id TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (source_page_id, target_page_id)
);
CREATE INDEX IF NOT EXISTS idx_page_refs_target ON page_refs(target_page_id);
CREATE INDEX IF NOT EXISTS idx_page_refs_source ON page_refs(source_page_id);
