-- The number of operations of each kind, state and failure flag, kept by triggers as the log
-- changes, so that the statistics read at every launch cost the same on a log of any length
-- instead of a pass over all of it. Rows whose count fell to zero stay; readers skip them.
-- The table is made without IF NOT EXISTS: on a file that has it, the script stops here (the
-- runner takes "already exists" as done) instead of counting the whole log again at every launch.
CREATE TABLE op_log_counts (
  op_kind TEXT NOT NULL,
  state TEXT NOT NULL,
  failed INTEGER NOT NULL,
  n INTEGER NOT NULL,
  PRIMARY KEY (op_kind, state, failed)
) WITHOUT ROWID;
DELETE FROM op_log_counts;
INSERT INTO op_log_counts (op_kind, state, failed, n)
  SELECT op_kind, state, merge_error IS NOT NULL, COUNT(*) FROM op_log GROUP BY 1, 2, 3;
CREATE TRIGGER IF NOT EXISTS op_log_counts_insert AFTER INSERT ON op_log BEGIN
  INSERT INTO op_log_counts (op_kind, state, failed, n) VALUES (NEW.op_kind, NEW.state, NEW.merge_error IS NOT NULL, 1)
    ON CONFLICT (op_kind, state, failed) DO UPDATE SET n = n + 1;
END;
CREATE TRIGGER IF NOT EXISTS op_log_counts_delete AFTER DELETE ON op_log BEGIN
  UPDATE op_log_counts SET n = n - 1
    WHERE op_kind = OLD.op_kind AND state = OLD.state AND failed = (OLD.merge_error IS NOT NULL);
END;
CREATE TRIGGER IF NOT EXISTS op_log_counts_update AFTER UPDATE OF op_kind, state, merge_error ON op_log
  WHEN OLD.op_kind IS NOT NEW.op_kind OR OLD.state IS NOT NEW.state
    OR (OLD.merge_error IS NOT NULL) IS NOT (NEW.merge_error IS NOT NULL)
BEGIN
  UPDATE op_log_counts SET n = n - 1
    WHERE op_kind = OLD.op_kind AND state = OLD.state AND failed = (OLD.merge_error IS NOT NULL);
  INSERT INTO op_log_counts (op_kind, state, failed, n) VALUES (NEW.op_kind, NEW.state, NEW.merge_error IS NOT NULL, 1)
    ON CONFLICT (op_kind, state, failed) DO UPDATE SET n = n + 1;
END;
