-- Per-field clock stamps of pins and trails, as pages have them. Two devices that change
-- different fields of one pin or trail must both keep their change whatever order the operations
-- arrive in, and one stamp per row would refuse the older of the two. hlc_created is the stamp of
-- the creation: a deletion wins over concurrent field changes, so it is judged against the
-- creation only. Existing rows inherit the row stamp in every column; the back-fills sit behind the
-- ALTER TABLE statements and run once.
ALTER TABLE shared_objects ADD COLUMN hlc_created INTEGER NOT NULL DEFAULT 0;
ALTER TABLE shared_objects ADD COLUMN hlc_scope INTEGER NOT NULL DEFAULT 0;
ALTER TABLE shared_objects ADD COLUMN hlc_status INTEGER NOT NULL DEFAULT 0;
ALTER TABLE shared_objects ADD COLUMN hlc_content INTEGER NOT NULL DEFAULT 0;
ALTER TABLE shared_objects ADD COLUMN hlc_title INTEGER NOT NULL DEFAULT 0;
ALTER TABLE shared_objects ADD COLUMN hlc_auto_insert INTEGER NOT NULL DEFAULT 0;
ALTER TABLE shared_objects ADD COLUMN hlc_position INTEGER NOT NULL DEFAULT 0;
ALTER TABLE lineages ADD COLUMN hlc_created INTEGER NOT NULL DEFAULT 0;
ALTER TABLE lineages ADD COLUMN hlc_name INTEGER NOT NULL DEFAULT 0;
ALTER TABLE lineages ADD COLUMN hlc_parent INTEGER NOT NULL DEFAULT 0;
UPDATE shared_objects SET hlc_created = applied_hlc_ts, hlc_scope = applied_hlc_ts, hlc_status = applied_hlc_ts,
  hlc_content = applied_hlc_ts, hlc_title = applied_hlc_ts, hlc_auto_insert = applied_hlc_ts,
  hlc_position = applied_hlc_ts;
UPDATE lineages SET hlc_created = applied_hlc_ts, hlc_name = applied_hlc_ts, hlc_parent = applied_hlc_ts;
