-- The operation log, its invariants and the single row of the hybrid logical clock.
CREATE TABLE IF NOT EXISTS op_log (
  op_id TEXT PRIMARY KEY,
  op_kind TEXT NOT NULL,
  doc_id TEXT,
  doc_id_ct BLOB,
  stream_id INTEGER NOT NULL DEFAULT 0,
  payload_blob BLOB NOT NULL,
  ciphertext BLOB,
  hlc_ts INTEGER NOT NULL,
  device_id TEXT,
  state TEXT NOT NULL DEFAULT 'local_only' CHECK (state IN ('local_only','pending_upload','committed','received')),
  user_seq INTEGER,
  applied_at INTEGER NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS op_log_kind_hlc ON op_log(op_kind, hlc_ts);
CREATE INDEX IF NOT EXISTS op_log_state ON op_log(state) WHERE state != 'committed';
CREATE INDEX IF NOT EXISTS op_log_doc ON op_log(doc_id, hlc_ts);

CREATE TABLE IF NOT EXISTS op_log_meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS hlc_state (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  physical_ms INTEGER NOT NULL,
  logical INTEGER NOT NULL
);
