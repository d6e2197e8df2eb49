-- The single row of sync configuration and the key material by role.
CREATE TABLE IF NOT EXISTS sync_state (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  relay_url TEXT,
  user_id TEXT,
  device_id TEXT,
  enrolled_at_ms INTEGER,
  last_seen_user_seq INTEGER NOT NULL DEFAULT 0,
  enabled INTEGER NOT NULL DEFAULT 0,
  last_sync_at_ms INTEGER,
  last_error TEXT
);

CREATE TABLE IF NOT EXISTS sync_keys (
  role TEXT PRIMARY KEY,
  key_data BLOB NOT NULL,
  created_at INTEGER NOT NULL
);
