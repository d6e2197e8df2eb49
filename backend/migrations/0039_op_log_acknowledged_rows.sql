-- The sealed copy of an operation is what the upload pass sends. Once the relay has acknowledged
-- the row (or the row came from the relay) nothing sends those bytes again: a forced re-upload and a
-- change of relay or account seal the payload anew. The compaction drops such copies after each
-- sync tick; the rows still holding one are found here (few at any time: those acknowledged since
-- the last run, and every acknowledged row once after this upgrade). The index is made without IF
-- NOT EXISTS: on a file that has it, the script stops here (the runner takes "already exists" as
-- done) instead of building the index below over the whole log at every launch.
CREATE INDEX idx_op_log_acknowledged_sealed ON op_log(state)
  WHERE ciphertext IS NOT NULL AND state IN ('committed', 'received');

-- The page index leaves compacted rows out: no page lookup has a compacted save for its answer (a
-- newer save of its field is kept), and most of a lived-in log's rows are compacted. The lookups
-- name "compacted = 0" for the index to serve them. Same name, so that the script that first made
-- it stops at it as before.
DROP INDEX IF EXISTS idx_op_log_page_blob_page;
CREATE INDEX idx_op_log_page_blob_page ON op_log(
  json_extract(CAST(payload_blob AS TEXT), '$.page_id'), json_extract(CAST(payload_blob AS TEXT), '$.op'), hlc_ts)
  WHERE op_kind = 'page_blob' AND json_valid(CAST(payload_blob AS TEXT)) AND compacted = 0;
