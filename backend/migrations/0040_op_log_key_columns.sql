-- The payload's "op" and "page_id" as plain columns of the row, so that the page lookups, the
-- compaction and the supersession seek by them instead of by expressions over the payload. An
-- expression index parses the whole payload (a document of a megabyte for a trail save) at every
-- insert and delete of a row it covers, and every lookup through it parses each row it reads.
-- Each column holds the payload's value when the payload is JSON and the value is a text, NULL
-- otherwise; a compacted row leaves both empty (every lookup by them says "compacted = 0" or reads
-- only unsent rows, which are never compacted), so its stub stays as small as before. The
-- recording fills them from the operation in hand; any other insert (the pull, tools) is filled
-- by the trigger below, from the payload as stored.
-- The script begins with the column: on a file that has it, the script stops there (the runner
-- takes "duplicate column" as done) instead of passing over the log at every launch.
ALTER TABLE op_log ADD COLUMN payload_op TEXT;
ALTER TABLE op_log ADD COLUMN payload_page_id TEXT;
CREATE TRIGGER IF NOT EXISTS op_log_key_columns AFTER INSERT ON op_log
  WHEN NEW.compacted = 0 AND NEW.payload_op IS NULL AND NEW.payload_page_id IS NULL
    AND json_valid(CAST(NEW.payload_blob AS TEXT))
    AND (json_type(CAST(NEW.payload_blob AS TEXT), '$.op') IS 'text'
         OR json_type(CAST(NEW.payload_blob AS TEXT), '$.page_id') IS 'text')
BEGIN
  UPDATE op_log SET
    payload_op = CASE json_type(CAST(payload_blob AS TEXT), '$.op')
                   WHEN 'text' THEN json_extract(CAST(payload_blob AS TEXT), '$.op') END,
    payload_page_id = CASE json_type(CAST(payload_blob AS TEXT), '$.page_id')
                        WHEN 'text' THEN json_extract(CAST(payload_blob AS TEXT), '$.page_id') END
  WHERE rowid = NEW.rowid;
END;
-- The rows already in the log, once.
UPDATE op_log SET
  payload_op = CASE json_type(CAST(payload_blob AS TEXT), '$.op')
                 WHEN 'text' THEN json_extract(CAST(payload_blob AS TEXT), '$.op') END,
  payload_page_id = CASE json_type(CAST(payload_blob AS TEXT), '$.page_id')
                      WHEN 'text' THEN json_extract(CAST(payload_blob AS TEXT), '$.page_id') END
WHERE compacted = 0 AND json_valid(CAST(payload_blob AS TEXT))
  AND (json_type(CAST(payload_blob AS TEXT), '$.op') IS 'text'
       OR json_type(CAST(payload_blob AS TEXT), '$.page_id') IS 'text');
-- The three page and unsent-field indexes over the columns, under their old names: the scripts
-- that first made them stop at them (or pass them by) as before.
DROP INDEX IF EXISTS idx_op_log_page_blob_page;
CREATE INDEX idx_op_log_page_blob_page ON op_log(payload_page_id, payload_op, hlc_ts)
  WHERE op_kind = 'page_blob' AND compacted = 0;
DROP INDEX IF EXISTS idx_op_log_page_yjs_page;
CREATE INDEX idx_op_log_page_yjs_page ON op_log(payload_page_id, hlc_ts) WHERE op_kind = 'page_yjs';
DROP INDEX IF EXISTS idx_op_log_unsent_field;
CREATE INDEX idx_op_log_unsent_field ON op_log(doc_id, op_kind, payload_op, hlc_ts)
  WHERE state = 'local_only' AND ciphertext IS NULL;
