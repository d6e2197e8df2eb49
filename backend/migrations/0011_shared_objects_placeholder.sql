-- Placeholder. Recreating shared_objects takes a transaction of several statements with foreign
-- keys switched off, which a script cannot do safely; the migration runner performs that rebuild
-- itself after the last script (see shared_objects_rebuild.sql).
SELECT 1;
