-- Recent sync errors; the writer keeps the newest 50.
CREATE TABLE IF NOT EXISTS sync_error_history (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  error_at_ms INTEGER NOT NULL,
  error_kind TEXT NOT NULL,
  error_message TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS sync_error_history_recent ON sync_error_history(error_at_ms DESC);
