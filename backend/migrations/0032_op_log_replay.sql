-- Bookkeeping for the failed-merge replay: how often a received row's merge has been tried again,
-- so a row that keeps failing is given up instead of being merged on every tick for ever. And the
-- relay position lookup the pull pass makes for every entry (duplicate check, known set of a page).
ALTER TABLE op_log ADD COLUMN merge_attempts INTEGER NOT NULL DEFAULT 0;
CREATE INDEX IF NOT EXISTS idx_op_log_user_seq ON op_log(user_seq) WHERE user_seq IS NOT NULL;
