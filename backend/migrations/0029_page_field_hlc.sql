-- Per-field clock stamps of a page. A field that holds a value inherits the row stamp, so an older
-- operation arriving late cannot overwrite it; an empty field starts at 0, so an operation it never
-- received can still land. The back-fills sit behind the ALTER TABLE statements and run once.
ALTER TABLE pages ADD COLUMN hlc_content INTEGER NOT NULL DEFAULT 0;
ALTER TABLE pages ADD COLUMN hlc_focus INTEGER NOT NULL DEFAULT 0;
ALTER TABLE pages ADD COLUMN hlc_shifted INTEGER NOT NULL DEFAULT 0;
ALTER TABLE pages ADD COLUMN hlc_lineage INTEGER NOT NULL DEFAULT 0;
UPDATE pages SET hlc_content = applied_hlc_ts WHERE content_json IS NOT NULL AND trim(content_json) != '';
UPDATE pages SET hlc_focus = applied_hlc_ts WHERE what_matters_now IS NOT NULL AND trim(what_matters_now) != '';
UPDATE pages SET hlc_shifted = applied_hlc_ts WHERE what_shifted IS NOT NULL AND trim(what_shifted) != '';
UPDATE pages SET hlc_lineage = applied_hlc_ts WHERE lineage_id IS NOT NULL;
