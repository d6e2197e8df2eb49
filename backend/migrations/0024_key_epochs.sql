-- Key epochs: the epoch an operation is sealed under, and the account's current one.
ALTER TABLE op_log ADD COLUMN epoch INTEGER NOT NULL DEFAULT 0;
ALTER TABLE sync_state ADD COLUMN current_epoch INTEGER NOT NULL DEFAULT 0;
