-- Address of the sealed attachment object on the relay.
ALTER TABLE attachments ADD COLUMN object_key TEXT;
