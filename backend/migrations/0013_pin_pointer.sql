-- Placeholder marking the pin-pointer change: source_page_id becomes nullable so that an orphaned
-- pin can have its reference cleared; title and content become caches refreshed from the source
-- page on every save; pins are no longer deleted with their source page. The migration runner's
-- shared_objects rebuild carries the change out.
SELECT 1;
