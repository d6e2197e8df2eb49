-- A page may continue a focus of an earlier day, and is open until its reflection closes it.
-- The back-fill sits behind the ALTER TABLE statements, so it runs only on the open that adds them.
ALTER TABLE pages ADD COLUMN parent_id TEXT REFERENCES pages(id);
ALTER TABLE pages ADD COLUMN is_open INTEGER DEFAULT 1;
UPDATE pages SET is_open = 0 WHERE what_shifted_complete = 1;
CREATE INDEX IF NOT EXISTS idx_pages_parent_id ON pages(parent_id);
CREATE INDEX IF NOT EXISTS idx_pages_is_open ON pages(is_open);
