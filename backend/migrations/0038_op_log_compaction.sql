-- Compacted operations: an acknowledged content save replaced by a newer acknowledged save of the
-- same field keeps its row (id, kind, entity, stamps, state, sequence number) and loses its
-- document and sealed copy; its payload keeps only "op", the entity's id and "hlc_ts".
ALTER TABLE op_log ADD COLUMN compacted INTEGER NOT NULL DEFAULT 0;
-- The unsent operations of a document by kind and sub-operation: each content save looks up the
-- earlier unsent save of its field here, to drop it (or fold it, for a living document).
CREATE INDEX IF NOT EXISTS idx_op_log_unsent_field ON op_log(
  doc_id, op_kind, json_extract(CAST(payload_blob AS TEXT), '$.op'), hlc_ts)
  WHERE state = 'local_only' AND ciphertext IS NULL AND json_valid(CAST(payload_blob AS TEXT));
-- A compacted row made unsent again (a relay change, a forced re-upload) has nothing left to send:
-- it goes, as an unsent save replaced by a newer one does, and the newer save goes up in its place.
-- The count row of its new state is made first, so that the counts come out right whichever of
-- this trigger and the counts' own update trigger runs first.
CREATE TRIGGER IF NOT EXISTS op_log_compacted_unsent AFTER UPDATE OF state ON op_log
  WHEN NEW.compacted = 1 AND NEW.state IN ('local_only', 'pending_upload')
BEGIN
  INSERT INTO op_log_counts (op_kind, state, failed, n) VALUES (NEW.op_kind, NEW.state, NEW.merge_error IS NOT NULL, 0)
    ON CONFLICT (op_kind, state, failed) DO NOTHING;
  DELETE FROM op_log WHERE rowid = NEW.rowid;
END;
-- How many rows are compacted, kept as they change (the statistics read it at every launch). The
-- compaction writes a compacted row anew (delete, then insert).
CREATE TRIGGER IF NOT EXISTS op_log_compacted_count AFTER INSERT ON op_log
  WHEN NEW.compacted = 1
BEGIN
  INSERT INTO op_log_meta (key, value) VALUES ('compacted_count', '1')
    ON CONFLICT (key) DO UPDATE SET value = CAST(value AS INTEGER) + 1;
END;
CREATE TRIGGER IF NOT EXISTS op_log_compacted_count_delete AFTER DELETE ON op_log
  WHEN OLD.compacted = 1
BEGIN
  UPDATE op_log_meta SET value = CAST(value AS INTEGER) - 1 WHERE key = 'compacted_count';
END;
