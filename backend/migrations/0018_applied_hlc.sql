-- The newest clock stamp applied to each synced row. No back-fill: 0 lets the first operation that
-- arrives for an existing row pass the merge gate, since every emitted stamp is positive.
ALTER TABLE pages ADD COLUMN applied_hlc_ts INTEGER NOT NULL DEFAULT 0;
ALTER TABLE lineages ADD COLUMN applied_hlc_ts INTEGER NOT NULL DEFAULT 0;
ALTER TABLE shared_objects ADD COLUMN applied_hlc_ts INTEGER NOT NULL DEFAULT 0;
ALTER TABLE settings ADD COLUMN applied_hlc_ts INTEGER NOT NULL DEFAULT 0;
