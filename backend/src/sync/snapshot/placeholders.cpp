/*
 * Decides whether a device holds nothing but blank pages, removes them, and records the removals
 * for other devices. blank_placeholder_pages has three answers: an error, no list when something
 * counts as writing, or a list of ids that may be empty. Clearing works from that list and notes
 * the pages the relay may know, and record_placeholder_removals turns those ids into tombstones.
 * None of these functions opens a transaction, so a caller that needs all or nothing has to hold
 * one.
 */
#include <fmt/format.h>

#include "json/parse.h"
#include "op_log/op_kind.h"
#include "sync/snapshot/snapshot.h"

namespace velbrin::sync::snapshot {

namespace {

bool is_empty_paragraph(const nlohmann::json& node) {
  if (!node.is_object()) return false;
  auto type = node.find("type");
  if (type == node.end() || !type->is_string() || type->get<std::string>() != "paragraph") return false;
  auto content = node.find("content");
  // Attributes are not looked at. A paragraph whose content is missing, null or [] is empty; one
  // with a text node is not, even if the text is a single space.
  return content == node.end() || content->is_null() || (content->is_array() && content->empty());
}

}  // namespace

bool is_blank_document(const std::optional<std::string>& content_json) {
  if (!content_json) return true;
  const auto& text = *content_json;
  if (text.find_first_not_of(" \t\r\n\f\v") == std::string::npos) return true;
  auto doc = json::parse_strict(text);
  // Text that cannot be parsed counts as writing. A true result can lead to deletion, so doubt
  // keeps the page.
  if (!doc) return false;
  if (doc->is_null()) return true;
  if (!doc->is_object()) return false;
  auto type = doc->find("type");
  if (type == doc->end() || !type->is_string() || type->get<std::string>() != "doc") return false;
  auto content = doc->find("content");
  if (content == doc->end() || content->is_null()) return true;
  if (!content->is_array()) return false;
  // A doc of no or several empty paragraphs is blank, but another node type, such as an empty
  // heading, makes it writing.
  for (const auto& node : *content)
    if (!is_empty_paragraph(node)) return false;
  return true;
}

Result<std::optional<std::vector<std::string>>> blank_placeholder_pages(const db::Connection& conn) {
  for (const char* table : {"lineages", "shared_objects"}) {
    auto n = conn.query_row(fmt::format("SELECT COUNT(*) FROM {}", table), {},
                            [](const db::Row& r) { return r.integer(0); });
    if (!n) return fail(n.error());
    // A single row in either table counts as writing, whatever the pages hold.
    if (*n > 0) return std::optional<std::vector<std::string>>{};
  }
  struct Page {
    std::string id;
    std::optional<std::string> content;
    // The query's verdict on everything but the document: no lineage, no text in the other
    // columns, and no lines, blocks or sessions.
    bool bare = false;
  };
  // NULL, an empty text and one of spaces are treated alike. SQLite's trim removes only spaces, so
  // a column holding a lone line feed counts as writing.
  auto pages = conn.query_map(
      "SELECT p.id, p.content_json, ("
      "p.lineage_id IS NULL"
      " AND trim(coalesce(p.what_matters_now, '')) = '' AND trim(coalesce(p.what_shifted, '')) = ''"
      " AND trim(coalesce(p.context, '')) = '' AND trim(coalesce(p.voice_memo_path, '')) = ''"
      " AND trim(coalesce(p.voice_memo_transcript, '')) = ''"
      " AND NOT EXISTS (SELECT 1 FROM lines l WHERE l.page_id = p.id)"
      " AND NOT EXISTS (SELECT 1 FROM blocks b WHERE b.page_id = p.id)"
      " AND NOT EXISTS (SELECT 1 FROM quellane_sessions q WHERE q.page_id = p.id)) FROM pages p",
      {}, [](const db::Row& r) -> Result<Page> {
        auto id = r.text(0);
        if (!id) return fail(id.error());
        auto content = r.opt_text(1);
        if (!content) return fail(content.error());
        auto bare = r.boolean(2);
        if (!bare) return fail(bare.error());
        return Page{std::move(*id), std::move(*content), *bare};
      });
  if (!pages) return fail(pages.error());
  std::vector<std::string> ids;
  for (auto& p : *pages) {
    // One page with writing voids the whole answer: nine blank pages and one written page give no
    // list, not nine ids.
    if (!p.bare || !is_blank_document(p.content)) return std::optional<std::vector<std::string>>{};
    ids.push_back(std::move(p.id));
  }
  return std::optional<std::vector<std::string>>(std::move(ids));
}

Result<ClearedPlaceholders> clear_blank_placeholders_noting_known(const db::Connection& conn) {
  ClearedPlaceholders out;
  auto ids = blank_placeholder_pages(conn);
  if (!ids) return fail(ids.error());
  // Writing found and no pages at all both end here, with removed at 0 and nothing touched.
  if (!*ids || (*ids)->empty()) return out;
  // Lets the deletes below run in their order without a foreign key check after each; the check
  // waits for the commit.
  if (auto r = conn.execute_batch("PRAGMA defer_foreign_keys = ON;"); !r) return fail(r.error());
  for (const auto& id : **ids) {
    // Asked before its unsent operations go: a sequence number, or an upload that may have reached
    // the relay, means the page is known there.
    auto known = conn.query_row(
        "SELECT EXISTS(SELECT 1 FROM op_log WHERE doc_id = ?1 AND (user_seq IS NOT NULL OR state = 'pending_upload'))",
        {id}, [](const db::Row& r) { return r.boolean(0); });
    if (!known) return fail(known.error());
    // Session markers are not part of the blank test, so a blank page may have some, and they go
    // with it. Operations that already have a sequence number stay in op_log.
    for (const char* sql : {"DELETE FROM session_markers WHERE page_id = ?1",
                            "DELETE FROM pages_fts WHERE rowid IN (SELECT id FROM pages_fts_content WHERE c0 = ?1)",
                            "DELETE FROM op_log WHERE doc_id = ?1 AND user_seq IS NULL", "DELETE FROM pages WHERE id = ?1"})
      if (auto r = conn.execute(sql, {id}); !r) return fail(r.error());
    if (*known) out.known_elsewhere.push_back(id);
  }
  out.removed = static_cast<std::uint64_t>((*ids)->size());
  return out;
}

// For a caller that records no tombstones: the ids of pages known elsewhere are dropped and only
// the count remains.
Result<std::uint64_t> clear_blank_placeholders(const db::Connection& conn) {
  auto cleared = clear_blank_placeholders_noting_known(conn);
  if (!cleared) return fail(cleared.error());
  return cleared->removed;
}

Result<std::uint64_t> record_placeholder_removals(const db::Connection& conn, op_log::OpLogEngine& engine,
                                                  const std::vector<std::string>& ids) {
  std::uint64_t recorded = 0;
  for (const auto& id : ids) {
    auto present = conn.query_row("SELECT EXISTS(SELECT 1 FROM pages WHERE id = ?)", {id},
                                  [](const db::Row& r) { return r.boolean(0); });
    if (!present) return fail(present.error());
    // The page is back, for instance because a snapshot has just inserted it, and a tombstone
    // would ask other devices to remove it.
    if (*present) continue;
    // The blank-page sweep's own tombstone: a receiver removes the page only while it is blank
    // there too, so writing another device put into it meanwhile is never lost.
    auto r = engine.apply(conn, op_log::NewOp{std::string(op_log::kTombstone), id,
                                              {{"op", "cleanup_orphan_page"}, {"page_id", id}}, 1});
    if (!r) return fail(r.error());
    ++recorded;
  }
  // Counts the tombstones made, which can be fewer than the ids given.
  return recorded;
}

}  // namespace velbrin::sync::snapshot
