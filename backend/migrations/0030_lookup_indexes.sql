-- Indexes for lookups that otherwise read a whole table on every call.

-- The full-text row of one page is found by its page id, which pages_fts keeps UNINDEXED: a
-- DELETE or UPDATE "WHERE page_id = ?" on the virtual table scans every row. The table's stored
-- content (pages_fts_content, column c0 = page_id, id = the row id) is an ordinary table, so an
-- index on it lets "rowid IN (SELECT id FROM pages_fts_content WHERE c0 = ?)" seek instead.
CREATE INDEX IF NOT EXISTS idx_pages_fts_content_page_id ON pages_fts_content(c0);

-- Tombstones are looked up by a JSON path of their payload (every received creation asks whether a
-- newer deletion of the same id exists). Partial expression indexes on exactly those expressions,
-- for tombstone rows only, so other operations pay nothing for them.
CREATE INDEX IF NOT EXISTS idx_op_log_tombstone_page ON op_log(
  json_extract(CAST(payload_blob AS TEXT), '$.page_id'), json_extract(CAST(payload_blob AS TEXT), '$.op'), hlc_ts)
  WHERE op_kind = 'tombstone';
CREATE INDEX IF NOT EXISTS idx_op_log_tombstone_pin ON op_log(
  json_extract(CAST(payload_blob AS TEXT), '$.pin_id'), json_extract(CAST(payload_blob AS TEXT), '$.op'), hlc_ts)
  WHERE op_kind = 'tombstone';
CREATE INDEX IF NOT EXISTS idx_op_log_tombstone_lineage ON op_log(
  json_extract(CAST(payload_blob AS TEXT), '$.lineage_id'), json_extract(CAST(payload_blob AS TEXT), '$.op'), hlc_ts)
  WHERE op_kind = 'tombstone';
CREATE INDEX IF NOT EXISTS idx_op_log_tombstone_source ON op_log(
  json_extract(CAST(payload_blob AS TEXT), '$.source_id'), json_extract(CAST(payload_blob AS TEXT), '$.op'), hlc_ts)
  WHERE op_kind = 'tombstone';
