-- Pins whose cached content no longer follows their source.
ALTER TABLE shared_objects ADD COLUMN diverged INTEGER NOT NULL DEFAULT 0;
