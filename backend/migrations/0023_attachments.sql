-- Local index of attached files. The index has no IF NOT EXISTS; its "already exists" failure on
-- every later open is ignored by the runner.
CREATE TABLE IF NOT EXISTS attachments (
  blob_hash TEXT PRIMARY KEY,
  filename TEXT NOT NULL,
  mime_type TEXT,
  size_bytes INTEGER NOT NULL,
  sync INTEGER NOT NULL DEFAULT 1,
  has_local INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  last_seen_at TEXT NOT NULL
);
CREATE INDEX attachments_has_local ON attachments(has_local);
