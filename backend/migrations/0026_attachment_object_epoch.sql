-- Key epoch the attachment object was sealed under.
ALTER TABLE attachments ADD COLUMN object_epoch INTEGER;
