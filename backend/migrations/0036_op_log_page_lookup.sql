-- A content save, a focus line or a trail change received for a page this device does not have
-- looks back in the log for that page's own operations: its newest content save, its first
-- creation, its newest focus line or trail. Each of those read every page operation of the log
-- (most of the log) to test its page id. A partial expression index on exactly those expressions,
-- for page operations only, lets them seek to the page's few rows. Only rows whose payload is JSON
-- are indexed: the pull stores a payload that is not (it is given up, never merged), and an
-- expression on it would otherwise refuse the row. The first index is made without IF NOT EXISTS:
-- on a file that has it, the script stops there (the runner takes "already exists" as done)
-- instead of dropping and building the four tombstone indexes over the whole log at every launch.
CREATE INDEX idx_op_log_page_blob_page ON op_log(
  json_extract(CAST(payload_blob AS TEXT), '$.page_id'), json_extract(CAST(payload_blob AS TEXT), '$.op'), hlc_ts)
  WHERE op_kind = 'page_blob' AND json_valid(CAST(payload_blob AS TEXT));

-- The tombstone lookups' indexes, the same way: a received tombstone whose payload is not JSON was
-- refused by its index expression when the pull stored it, which failed the pull at that entry on
-- every pass.
DROP INDEX IF EXISTS idx_op_log_tombstone_page;
DROP INDEX IF EXISTS idx_op_log_tombstone_pin;
DROP INDEX IF EXISTS idx_op_log_tombstone_lineage;
DROP INDEX IF EXISTS idx_op_log_tombstone_source;
CREATE INDEX IF NOT EXISTS idx_op_log_tombstone_page ON op_log(
  json_extract(CAST(payload_blob AS TEXT), '$.page_id'), json_extract(CAST(payload_blob AS TEXT), '$.op'), hlc_ts)
  WHERE op_kind = 'tombstone' AND json_valid(CAST(payload_blob AS TEXT));
CREATE INDEX IF NOT EXISTS idx_op_log_tombstone_pin ON op_log(
  json_extract(CAST(payload_blob AS TEXT), '$.pin_id'), json_extract(CAST(payload_blob AS TEXT), '$.op'), hlc_ts)
  WHERE op_kind = 'tombstone' AND json_valid(CAST(payload_blob AS TEXT));
CREATE INDEX IF NOT EXISTS idx_op_log_tombstone_lineage ON op_log(
  json_extract(CAST(payload_blob AS TEXT), '$.lineage_id'), json_extract(CAST(payload_blob AS TEXT), '$.op'), hlc_ts)
  WHERE op_kind = 'tombstone' AND json_valid(CAST(payload_blob AS TEXT));
CREATE INDEX IF NOT EXISTS idx_op_log_tombstone_source ON op_log(
  json_extract(CAST(payload_blob AS TEXT), '$.source_id'), json_extract(CAST(payload_blob AS TEXT), '$.op'), hlc_ts)
  WHERE op_kind = 'tombstone' AND json_valid(CAST(payload_blob AS TEXT));
