-- Where a pin taken from a deleted page ends is worked out from its own operations: its creation
-- (the page it was taken from, its first status), its status changes, and the pins taken from a
-- page when that page's deletion arrives. Partial expression indexes on exactly those expressions,
-- for pin operations with a JSON payload only, let those lookups seek to the pin's or the page's
-- few rows instead of reading every pin operation of the log.
CREATE INDEX IF NOT EXISTS idx_op_log_pin_op_pin ON op_log(
  json_extract(CAST(payload_blob AS TEXT), '$.pin_id'), json_extract(CAST(payload_blob AS TEXT), '$.op'), hlc_ts)
  WHERE op_kind = 'pin_op' AND json_valid(CAST(payload_blob AS TEXT));
CREATE INDEX IF NOT EXISTS idx_op_log_pin_op_source ON op_log(
  json_extract(CAST(payload_blob AS TEXT), '$.fields.source_page_id'), json_extract(CAST(payload_blob AS TEXT), '$.op'))
  WHERE op_kind = 'pin_op' AND json_valid(CAST(payload_blob AS TEXT));

-- A page deleted on one device while another still writes its living document keeps only the Yjs
-- updates made after the deletion: its state is made anew from the page's own updates in the log.
CREATE INDEX IF NOT EXISTS idx_op_log_page_yjs_page ON op_log(
  json_extract(CAST(payload_blob AS TEXT), '$.page_id'), hlc_ts)
  WHERE op_kind = 'page_yjs' AND json_valid(CAST(payload_blob AS TEXT));
