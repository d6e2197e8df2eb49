-- Text of a failed merge, kept for replay. The index has no IF NOT EXISTS: it only runs when the
-- column was just added.
ALTER TABLE op_log ADD COLUMN merge_error TEXT;
CREATE INDEX op_log_merge_error ON op_log(merge_error) WHERE merge_error IS NOT NULL;
