-- Shared-document state of a page; NULL for pages that never had one.
ALTER TABLE pages ADD COLUMN yjs_state BLOB;
