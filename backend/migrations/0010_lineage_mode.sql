-- Trails are discrete (separate pages) or continuous (one living document), and may nest.
ALTER TABLE lineages ADD COLUMN mode TEXT NOT NULL DEFAULT 'discrete';
ALTER TABLE lineages ADD COLUMN parent_id TEXT REFERENCES lineages(id);
CREATE INDEX IF NOT EXISTS idx_lineages_parent_id ON lineages(parent_id);
