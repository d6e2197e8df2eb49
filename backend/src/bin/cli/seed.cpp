/*
 * Loads a seed file into a database. run_seed takes the checked text from read_seed_file through
 * parse_seed, opens the database and, if it must, empties it with wipe_seeded_content. Trails go
 * in first, then pages, then pins, because each later kind looks up ids in the maps filled by the
 * earlier ones. Those maps are keyed by the slugs and date tokens as the file spells them, while
 * the trail and page rows carry new UUIDs.
 */
#include "bin/cli/seed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bin/cli/open.h"
#include "bin/cli/seed_format.h"
#include "commands/document_walk.h"
#include "ids/uuid.h"
#include "json/write.h"
#include "text/white_space.h"
#include "time/time.h"

namespace velbrin::bin::cli {

namespace {

namespace cli = velbrin::bin::cli;

// The lead byte gives the length of a sequence and its first payload bits; each continuation byte
// adds six more to cp. A stray continuation byte, or a lead byte of 0xF8 and above, matches none
// of the patterns and fails.
bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return false;
    // A sequence cut off by the end of the text must fail before the loop below reads past it.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // The bit patterns alone let through overlong forms, surrogates and values past the last code
    // point. The bytes C0 AF, for example, decode to cp 0x2F with len 2; that is under 0x80, so
    // they are refused.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

// A seed file is a few pages of demonstration content; anything near this size is not one.
constexpr std::size_t kSeedFileCap = 16 * 1024 * 1024;

// Only a regular file is read, and at most kSeedFileCap bytes of it: a device such as /dev/zero
// never ends and a named pipe blocks until some writer comes. Anything else is refused before it
// is opened (opening some devices already does something); the opened file is checked again, so
// nothing swapped in meanwhile is read, and the open does not wait for a pipe's writer.
Result<std::string> read_seed_file(const std::filesystem::path& file) {
  auto failed = [&](std::string_view why) { return fail(fmt::format("failed to read {}: {}", file.string(), why)); };
  struct stat named {};
  if (::stat(file.c_str(), &named) != 0) return failed(std::strerror(errno));
  if (!S_ISREG(named.st_mode)) return failed("not a regular file");
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return failed(std::strerror(errno));
  // Closes the descriptor on every return below, the failed ones included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failed(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return failed("not a regular file");
  const std::string too_large = fmt::format("larger than the {} MiB a seed file may hold", kSeedFileCap >> 20);
  if (static_cast<std::uint64_t>(st.st_size) > kSeedFileCap) return failed(too_large);
  // The file may still grow while it is read: the read stops one chunk past the cap at most.
  std::string text;
  // The size only spares reallocations: the loop below reads until end of file, whatever the size
  // said.
  text.reserve(static_cast<std::size_t>(st.st_size));
  char chunk[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(std::strerror(errno));
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    if (text.size() > kSeedFileCap) return failed(too_large);
  }
  if (!valid_utf8(text)) return failed("stream did not contain valid UTF-8");
  return text;
}

// The statements of the wipe, in an order that deletes every referring row before what it refers
// to; the foreign keys are checked at the commit in any case.
constexpr std::string_view kWipeStatements[] = {
    "DELETE FROM pages_fts",       "DELETE FROM pin_refs",          "DELETE FROM page_refs",
    "DELETE FROM shared_objects",  "DELETE FROM block_items",       "DELETE FROM blocks",
    "DELETE FROM quellane_sessions", "DELETE FROM session_markers", "DELETE FROM lines",
    "DELETE FROM pages",           "DELETE FROM lineages",
};

// The line break goes before each part but the first, so two parts get one break between them and
// an empty list gives an empty string.
std::string join_lines(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back('\n');
    out += parts[i];
  }
  return out;
}

}  // namespace

Result<void> wipe_seeded_content(const db::Connection& conn) {
  if (auto b = conn.execute_batch("BEGIN DEFERRED; PRAGMA defer_foreign_keys = ON;"); !b)
    return fail("failed to wipe: " + b.error().message);
  for (std::string_view sql : kWipeStatements) {
    if (auto r = conn.execute(sql); !r) {
      (void)conn.execute_batch("ROLLBACK");
      return fail("failed to wipe: " + r.error().message);
    }
  }
  // A foreign key still broken here makes the commit fail and leaves the transaction open, hence
  // the rollback.
  if (auto c = conn.execute_batch("COMMIT"); !c) {
    (void)conn.execute_batch("ROLLBACK");
    return fail("failed to wipe: " + c.error().message);
  }
  return ok();
}

Result<void> run_seed(const std::filesystem::path& db_path, const std::filesystem::path& seed_file, bool force) {
  auto text = read_seed_file(seed_file);
  if (!text) return fail(text.error());
  auto seed = parse_seed(*text);
  if (!seed) return fail(seed.error());

  auto conn = open_db(db_path);
  if (!conn) return fail(conn.error());

  auto existing = conn->query_row("SELECT count(*) FROM pages", {}, [](const db::Row& r) { return r.integer(0); });
  if (!existing) return fail("failed to count pages: " + existing.error().message);
  // The number of pages alone decides. A database that holds trails or pins but no pages is filled
  // without force, and those rows stay.
  if (*existing > 0) {
    if (!force) return fail(fmt::format("database already has {} pages \u2014 pass --force to wipe and re-seed", *existing));
    if (auto w = wipe_seeded_content(*conn); !w) return fail(w.error());
    std::fprintf(stderr, "--force: wiped %lld existing page(s) and related rows\n", static_cast<long long>(*existing));
  }

  const std::string now = time::now_rfc3339();

  std::map<std::string, std::string> trail_ids;
  for (const SeedTrail& t : seed->trails) {
    const std::string id = ids::new_uuid_v4();
    std::optional<std::string> parent_id;
    if (t.parent) {
      // Only trails inserted so far are in the map, so a parent has to stand before its children
      // in the file. A slug not found leaves parent_id empty and the trail goes in without a
      // parent.
      if (auto it = trail_ids.find(*t.parent); it != trail_ids.end()) parent_id = it->second;
    }
    if (auto r = conn->execute("INSERT INTO lineages (id, name, created_at, mode, parent_id) VALUES (?, ?, ?, ?, ?)",
                               {id, t.name, now, t.mode, parent_id});
        !r)
      return fail(fmt::format("failed to insert trail {}: {}", t.slug, r.error().message));
    trail_ids[t.slug] = id;
  }
  std::printf("seeded %zu trail(s)\n", seed->trails.size());

  // Pages resolve their trail among all trails of the file.
  std::map<std::string, std::string> page_ids;
  for (const SeedPage& p : seed->pages) {
    const std::string id = ids::new_uuid_v4();
    auto date = resolve_date_token(p.date);
    if (!date) return fail(date.error());
    std::optional<std::string> lineage_id;
    if (p.trail) {
      auto it = trail_ids.find(*p.trail);
      if (it == trail_ids.end()) return fail("page references unknown trail " + cli::quoted(*p.trail));
      lineage_id = it->second;
    }
    std::string document;
    std::string search_text;
    // `doc` wins when a page has both. Its text values are joined line by line for the search row;
    // plain `content` is indexed as it stands, trimmed, while the stored document is split into
    // paragraphs.
    if (p.doc) {
      document = json::dump_compact_sorted(*p.doc);
      std::vector<std::string> texts;
      commands::collect_text_values(*p.doc, texts);
      search_text = join_lines(texts);
    } else if (p.content) {
      document = json::dump_compact_sorted(content_to_doc(*p.content));
      search_text = std::string(text::trim(*p.content));
    } else {
      return fail("page for " + p.date + " has neither `content` nor `doc`");
    }
    if (auto r = conn->execute(
            "INSERT INTO pages (id, date, page_number, what_matters_now, content_json, lineage_id, created_at, "
            "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
            {id, *date, p.page_number, p.what_matters_now, document, lineage_id, now, now});
        !r)
      return fail(fmt::format("failed to insert page for {}: {}", p.date, r.error().message));
    // A page without its full-text row is still a page: a failure here is not the import's.
    (void)conn->execute(
        "INSERT INTO pages_fts (page_id, content, what_matters_now, what_shifted, voice_memo_transcript) VALUES (?, ?, "
        "?, ?, ?)",
        {id, search_text, p.what_matters_now.value_or(""), "", ""});
    // Keyed by the token as written, not by the resolved date: a pin with page_date "-1d" finds
    // the page whose date is "-1d", but not one that spells out the same day. When two pages share
    // a token, pins go to the later one.
    page_ids[p.date] = id;
  }
  std::printf("seeded %zu page(s)\n", seed->pages.size());

  std::int32_t position = 0;
  for (const SeedPin& pin : seed->pins) {
    auto page = page_ids.find(pin.page_date);
    // A pin without its page is skipped with a warning and the run goes on, whereas a page with an
    // unknown trail ends it.
    if (page == page_ids.end()) {
      std::fprintf(stderr, "warning: pin %s references unseeded page %s\n", cli::quoted(pin.label).c_str(),
                   cli::quoted(pin.page_date).c_str());
      continue;
    }
    const std::string id = pin.id ? *pin.id : ids::new_uuid_v4();
    std::optional<std::string> lineage_id;
    if (pin.trail) {
      // An unknown trail is no error for a pin; it is stored without one.
      if (auto it = trail_ids.find(*pin.trail); it != trail_ids.end()) lineage_id = it->second;
    }
    if (auto r = conn->execute(
            "INSERT INTO shared_objects (id, lineage_id, source_page_id, object_type, title, content, status, position, "
            "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, 'open', ?, ?, ?)",
            {id, lineage_id, page->second, pin.kind, pin.label, pin.content.value_or(""), position, now, now});
        !r)
      return fail(fmt::format("failed to insert pin {}: {}", cli::quoted(pin.label), r.error().message));
    // Advances only after an insert, so skipped pins leave no gap in the positions and the final
    // value is the number of pins written.
    ++position;
  }
  std::printf("seeded %d pin(s)\n", position);
  std::printf("\ndone. Open velbrin to see the seeded content.\n");
  return ok();
}

}  // namespace velbrin::bin::cli
