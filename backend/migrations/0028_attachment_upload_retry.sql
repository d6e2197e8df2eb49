-- Upload back-off of an attachment.
ALTER TABLE attachments ADD COLUMN upload_attempts INTEGER NOT NULL DEFAULT 0;
ALTER TABLE attachments ADD COLUMN upload_retry_at_ms INTEGER NOT NULL DEFAULT 0;
