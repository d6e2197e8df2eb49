-- Page-to-pin backlinks; several mentions of one pin on one page make one row.
CREATE TABLE IF NOT EXISTS pin_refs (
  source_page_id TEXT NOT NULL,
  target_pin_id TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (source_page_id, target_pin_id)
);
CREATE INDEX IF NOT EXISTS idx_pin_refs_target ON pin_refs(target_pin_id);
CREATE INDEX IF NOT EXISTS idx_pin_refs_source ON pin_refs(source_page_id);
