-- Every saved or merged change of a page's text rewrites its full-text row, and each commit adds a
-- small segment to the index, which the index merges with the others a little at every commit.
-- With the engine's default (merge 4 segments of a level at a time) every entry is copied once per
-- level, and a larger index has more levels, so the cost of one save grows with the journal. Merging
-- 16 at a time halves the levels: each entry is copied about half as often, at the price of more
-- segments for a query to read (still a few dozen at most).
INSERT INTO pages_fts (pages_fts, rank) VALUES ('automerge', 16);
