-- 10,000 pages (two a day), 100,000 lines and a full-text row and a small document per page, on a
-- file that velbrin_cli created with the full schema.
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9999)
INSERT INTO pages (id, date, page_number, what_matters_now, content_json, created_at, updated_at)
SELECT printf('page-%05d', i), date('2000-01-01', printf('+%d days', i / 2)), i % 2 + 1,
       CASE WHEN i % 3 = 0 THEN 'the orchard first' END,
       json_object('type', 'doc', 'content', json_array(
         json_object('type', 'paragraph', 'content', json_array(
           json_object('type', 'text', 'text', 'morning pages number ' || i || ' with a walk '),
           json_object('type', 'text', 'text', 'along the river', 'marks', json_array(json_object('type', 'bold'))))),
         json_object('type', 'paragraph', 'content', json_array(
           json_object('type', 'text', 'text', 'and a note about the day that follows'))))),
       '2000-01-01T00:00:00+00:00', '2000-01-01T00:00:00+00:00'
FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999)
INSERT INTO lines (id, page_id, position, text, created_at)
SELECT printf('line-%06d', i), printf('page-%05d', i / 10), i % 10,
       'a line of writing with some eight words ' || i, '2000-01-01T00:00:00+00:00'
FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9999)
INSERT INTO pages_fts (page_id, content, what_matters_now, what_shifted, voice_memo_transcript)
SELECT printf('page-%05d', i),
       'morning pages number ' || i || ' with a walk along the river'
         || CASE WHEN i % 7 = 0 THEN ' past the orchard where the apples fall' ELSE '' END
         || ' and a note about the day that follows',
       CASE WHEN i % 3 = 0 THEN 'the orchard first' ELSE '' END, '', ''
FROM n;
COMMIT;
