-- Set when an explicit clean-up removed the local bytes.
ALTER TABLE attachments ADD COLUMN gc_swept INTEGER NOT NULL DEFAULT 0;
