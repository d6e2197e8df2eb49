-- Pins that insert themselves into new pages.
ALTER TABLE shared_objects ADD COLUMN auto_insert INTEGER NOT NULL DEFAULT 0;
