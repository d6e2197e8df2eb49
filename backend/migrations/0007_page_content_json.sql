-- The editor document of a page.
ALTER TABLE pages ADD COLUMN content_json TEXT;
