/*
 * Puts images into the data folder's images/ folder under fresh random names, and turns localImage
 * nodes in stored pages into attachment nodes. The launch pass copies the candidate pages out
 * under one short hold of the database lock, then parses and converts each page from its copy.
 * Converting a node resolves its path, reads the file, inserts an attachment and rewrites the node
 * in memory. The page is saved only if its stored text still equals the copy, and otherwise it is
 * counted as deferred. The pass's progress lives in a process-wide status that is updated before
 * the notifier runs.
 */
#include "attachments/backfill/images.h"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <system_error>

#include "attachments/records/insert.h"
#include "attachments/source_file.h"
#include "commands/page_content.h"
#include "files/atomic_file.h"
#include "files/private_mode.h"
#include "ids/uuid.h"
#include "logging/log.h"
#include "search/unicode.h"
#include "text/white_space.h"

namespace velbrin::attachments::backfill {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

auto log() { return logging::logger("velbrin_lib::attachments::backfill"); }

// Passes on the data folder's own error when there is none, and otherwise makes sure the folder
// exists before answering its path.
Result<fs::path> images_dir(const DataDir& data_dir) {
  if (!data_dir) return fail(data_dir.error());
  const fs::path dir = *data_dir / "images";
  if (auto r = files::make_private_dirs(dir); !r) return fail(r.error().os_text());  // owner-only, 0700
  return dir;
}

// Joins ext to the name as it stands, so each caller must settle beforehand what it may hold. The
// name is a new UUID, so saving the same picture twice gives two files.
Result<std::string> write_new_image(const DataDir& data_dir, std::span<const std::uint8_t> bytes,
                                    const std::string& ext) {
  auto dir = images_dir(data_dir);
  if (!dir) return fail(dir.error());
  const fs::path target = *dir / (ids::new_uuid_v4() + "." + ext);
  if (auto w = files::write_file_atomically(target, bytes); !w) return fail(w.error().os_text());
  return target.string();
}

// True when `inner` lies inside `outer`, both already canonical.
bool lies_under(const fs::path& inner, const fs::path& outer) {
  // Compares whole path components, so /data/images2/a.png is not taken to lie under /data/images,
  // as a plain string prefix test would have it.
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    // An inner path that runs out first is a parent of outer, not something inside it.
    if (i == inner.end() || *i != *o) return false;
  }
  // Equal paths reach this point with nothing left of inner, so the folder itself does not count
  // as lying inside itself.
  return i != inner.end();
}

}  // namespace

Result<std::string> save_image_bytes(const DataDir& data_dir, std::span<const std::uint8_t> bytes,
                                     std::string_view ext) {
  std::string_view e = ext;
  while (!e.empty() && e.front() == '.') e.remove_prefix(1);
  // Lower-cased before the checks, so "..PNG" ends as "png" and passes a test that knows only a to
  // z and digits.
  const std::string lower = search::to_lower_full(e);
  // The letters-and-digits test below would refuse these too; testing them first gives the caller
  // a message that names the separator.
  if (lower.find('/') != std::string::npos || lower.find('\\') != std::string::npos || lower.find('\0') != std::string::npos) {
    return fail("image extension must not hold a path separator");
  }
  // The extension becomes part of a file name: only a short run of ASCII letters and digits.
  const bool plain = !lower.empty() && lower.size() <= 16 &&
                     std::all_of(lower.begin(), lower.end(), [](char ch) {
                       return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9');
                     });
  if (!plain) return fail("image extension must be 1 to 16 ASCII letters or digits");
  return write_new_image(data_dir, bytes, lower);
}

Result<std::string> save_image_file(const DataDir& data_dir, const std::string& src_path) {
  const fs::path src(src_path);
  std::string ext = "png";
  const std::string name = src.filename().string();
  const auto dot = name.rfind('.');
  // The dot must have something on both sides: "photo.JPG" gives "JPG" and "a.tar.gz" gives "gz",
  // while ".hidden" and "photo." keep the default "png".
  if (dot != std::string::npos && dot != 0 && dot + 1 < name.size()) ext = name.substr(dot + 1);
  ext = search::to_lower_full(ext);
  // Where a backslash is an ordinary file name character, filename() does not split at it, so it
  // can still turn up in the extension.
  if (ext.find('\\') != std::string::npos) ext = "png";
  // The source is read before the images folder is touched, so a source that cannot be read leaves
  // nothing created.
  auto bytes = read_source_file(src, kMaxAttachmentBytes);
  if (!bytes) {
    if (bytes.error().too_large) return fail(too_large_text(bytes.error().size));
    return fail(bytes.error().text);
  }
  return write_new_image(data_dir, *bytes, ext);
}

// Blank text counts as no path. convert_image_nodes leaves such a node as it is, whereas a path
// that cannot be read fails the whole page.
bool has_local_path(const json& attrs) {
  if (!attrs.is_object()) return false;
  auto it = attrs.find("localPath");
  return it != attrs.end() && it->is_string() && !text::trim(it->get_ref<const std::string&>()).empty();
}

// Tries the trimmed alt text, then the last part of localPath or src, then "image". With a blank
// alt and localPath "C:\pics\cat.png" the answer is "cat.png".
std::string image_filename(const json& attrs) {
  if (attrs.is_object()) {
    auto alt = attrs.find("alt");
    if (alt != attrs.end() && alt->is_string()) {
      const std::string trimmed(text::trim(alt->get_ref<const std::string&>()));
      if (!trimmed.empty()) return trimmed;
    }
  }
  std::string source;
  if (attrs.is_object()) {
    auto lp = attrs.find("localPath");
    auto src = attrs.find("src");
    // A localPath that is a string wins even when empty; src is then not looked at and the answer
    // is "image".
    if (lp != attrs.end() && lp->is_string()) {
      source = lp->get<std::string>();
    } else if (src != attrs.end() && src->is_string()) {
      source = src->get<std::string>();
    }
  }
  // Both separators end a folder name, whichever system wrote the path. A source ending in a
  // separator leaves nothing after the cut and falls back to "image".
  const auto cut = source.find_last_of("/\\");
  std::string last = cut == std::string::npos ? source : source.substr(cut + 1);
  return last.empty() ? "image" : last;
}

Result<json> convert_local_image(const DataDir& data_dir, db::DbHandle& db, const json& attrs) {
  auto lp = attrs.is_object() ? attrs.find("localPath") : attrs.end();
  if (!attrs.is_object() || lp == attrs.end() || !lp->is_string()) return fail("localImage has no localPath");
  const std::string path = lp->get<std::string>();
  if (!data_dir) return fail(data_dir.error());
  std::error_code ec;
  // The weak form accepts an images folder that does not exist yet. Both sides must be resolved,
  // since lies_under compares components as they are written.
  const fs::path images = fs::weakly_canonical(*data_dir / "images", ec);
  if (ec) return fail(fmt::format("read {}: {}", path, ec.message()));
  // Needs an existing file and follows each link, so a link placed in images/ that points
  // elsewhere is judged by its target.
  const fs::path real = fs::canonical(fs::path(path), ec);
  if (ec) return fail(fmt::format("read {}: {}", path, ec.message()));
  if (!lies_under(real, images)) return fail(fmt::format("read {}: not inside this app's images folder", path));
  // Opens the resolved path, the one just compared, rather than the text found in the page.
  auto bytes = read_source_file(real, kMaxAttachmentBytes);
  if (!bytes) {
    if (bytes.error().too_large) return fail(too_large_text(bytes.error().size));
    return fail(fmt::format("read {}: {}", path, bytes.error().text));
  }
  auto row = insert_attachment(data_dir, db, *bytes, image_filename(attrs), std::nullopt, false);
  if (!row) return fail(row.error());
  json out = json::object();
  out["kind"] = "image";
  // The values come from the inserted row, not from the arguments, so the node agrees with what
  // the table holds.
  out["blob_hash"] = row->blob_hash;
  out["filename"] = row->filename;
  out["mime_type"] = row->mime_type ? json(*row->mime_type) : json(nullptr);
  out["size_bytes"] = row->size_bytes;
  out["sync"] = row->sync;
  out["created_at"] = row->created_at;
  auto width = attrs.find("width");
  // Width is carried over with whatever JSON type it has. Display and collapsed below are kept
  // only with the expected type and otherwise become "block" and false.
  out["width"] = width != attrs.end() ? *width : json(nullptr);
  auto display = attrs.find("display");
  out["display"] = display != attrs.end() && display->is_string() ? *display : json("block");
  auto collapsed = attrs.find("collapsed");
  out["collapsed"] = collapsed != attrs.end() && collapsed->is_boolean() ? *collapsed : json(false);
  return out;
}

Result<std::int64_t> convert_image_nodes(json& value, const DataDir& data_dir, db::DbHandle& db) {
  // Iterative, so a deeply nested document cannot exhaust the stack.
  std::int64_t count = 0;
  // These pointers lead into value itself. Nothing is changed during the walk, and matched nodes
  // are not descended into, so rewriting one later cannot move another that is still waiting.
  std::vector<json*> todo{&value};
  std::vector<json*> order;
  while (!todo.empty()) {
    json* v = todo.back();
    todo.pop_back();
    if (v->is_array()) {
      // Pushed backwards because the last one pushed is taken first: for [A, B] the stack gets B
      // then A, and A is visited first. Images are thus converted in document order.
      for (auto it = v->rbegin(); it != v->rend(); ++it) todo.push_back(&*it);
    } else if (v->is_object()) {
      auto type = v->find("type");
      if (type != v->end() && type->is_string() && *type == "localImage") {
        order.push_back(v);
        continue;
      }
      std::vector<json*> members;
      for (auto& [k, m] : v->items()) members.push_back(&m);
      // The same reversal for an object's members, so they are visited in the object's own order.
      for (auto it = members.rbegin(); it != members.rend(); ++it) todo.push_back(*it);
    }
  }
  for (json* node : order) {
    auto a = node->find("attrs");
    // A copy, because the node's attrs are replaced further down.
    const json attrs = a != node->end() ? *a : json::object();
    if (!has_local_path(attrs)) continue;
    auto converted = convert_local_image(data_dir, db, attrs);
    // Nodes converted before the failure are already rewritten in value, so a caller must drop the
    // document on an error, as backfill_local_images does.
    if (!converted) return fail(converted.error());
    (*node)["type"] = "attachment";
    (*node)["attrs"] = std::move(*converted);
    ++count;
  }
  return count;
}

Result<BackfillCounts> backfill_local_images(const DataDir& data_dir, db::DbHandle& db, std::stop_token stop,
                                             const std::function<void(const std::string&)>& before_save,
                                             const db::ProgressFn& progress_fn) {
  std::vector<std::pair<std::string, std::string>> pages;
  {
    auto g = db.lock();
    if (!g) return fail(g.error());
    // LIKE only narrows the choice: a page that merely mentions the word in its text matches too,
    // and is passed over later when its walk converts nothing.
    auto rows = g->conn().query_map(
        "SELECT id, content_json FROM pages WHERE content_json IS NOT NULL AND content_json LIKE '%localImage%'", {},
        [](const db::Row& r) -> Result<std::pair<std::string, std::string>> {
          auto id = r.text(0);
          if (!id) return fail(id.error());
          auto c = r.text(1);
          if (!c) return fail(c.error());
          return std::make_pair(std::move(*id), std::move(*c));
        });
    if (!rows) return fail(rows.error());
    pages = std::move(*rows);
  }
  BackfillCounts counts;
  // The total counts candidate pages, not images, and includes those that turn out to need no
  // change.
  db::ProgressReporter progress(progress_fn, static_cast<std::int64_t>(pages.size()));
  std::int64_t walked = 0;
  for (const auto& [id, content] : pages) {
    // Looked at between pages only, so a page once begun is carried through. Stopping is a success
    // that answers the counts so far, without the final progress report.
    if (stop.stop_requested()) return counts;
    // Reports the pages done before this one, so the first page reports 0; finish() accounts for
    // the last.
    progress.advance(walked++);
    // Counts and logs only. The stored page is left alone, so it still matches the query of a
    // later pass.
    auto defer = [&](const std::string& why) {
      ++counts.pages_deferred;
      log()->warn("image backfill skipped page {}: {}", id, why);
    };
    // With exceptions turned off, bad input comes back as a discarded value and costs this one
    // page, not the pass.
    json doc = json::parse(content, nullptr, false);
    if (doc.is_discarded()) {
      defer("the page document is not valid JSON");
      continue;
    }
    auto n = convert_image_nodes(doc, data_dir, db);
    if (!n) {
      defer(n.error().message);
      continue;
    }
    if (*n == 0) continue;
    const std::string next = doc.dump();
    if (before_save) before_save(id);
    // The save compares under its own hold of the lock: a page the user saved since it was read
    // keeps the user's text and waits for the next launch.
    Result<void> saved = [&]() -> Result<void> {
      auto g = db.lock();
      if (!g) return fail(g.error());
      auto now = g->conn().query_row("SELECT content_json FROM pages WHERE id = ?1", {id},
                                     [](const db::Row& r) { return r.opt_text(0); });
      if (!now) return fail(now.error());
      // Compares the whole text, so any difference counts as a change, and so does content that
      // has become NULL.
      if (!*now || **now != content) return fail("the page changed since the pass read it");
      return db::with_savepoint(g->conn(), "image_backfill", [&]() -> Result<void> {
        auto w = commands::write_page_content_locked(g->conn(), id, next, std::nullopt);
        if (!w) return fail(w.error());
        return ok();
      });
    }();
    if (!saved) {
      defer(saved.error().message);
      continue;
    }
    ++counts.pages_converted;
    // Added only after the save: a page with three images whose save fails adds one to
    // pages_deferred and nothing here.
    counts.images_converted += *n;
  }
  progress.finish();
  return counts;
}

namespace {

struct BackfillNotifier {
  std::mutex mu;
  std::function<void()> callback;
};
BackfillNotifier& backfill_notifier() {
  static BackfillNotifier n;
  return n;
}

}  // namespace

db::ProgressStatus& image_backfill_status() {
  static db::ProgressStatus status;
  return status;
}

void install_image_backfill_notifier(std::function<void()> callback) {
  auto& n = backfill_notifier();
  std::lock_guard lk(n.mu);
  // An empty callback does not take the place, so a real one can still be installed after it.
  if (!n.callback) n.callback = std::move(callback);
}

void image_backfill_thread(DataDir data_dir, std::shared_ptr<db::DbHandle> db, std::stop_token stop) {
  std::function<void()> notify;
  {
    auto& n = backfill_notifier();
    std::lock_guard lk(n.mu);
    // Copied so that the callback runs without the mutex held. A callback installed after this
    // point is not heard from during this pass.
    notify = n.callback;
  }
  auto& status = image_backfill_status();
  auto r = backfill_local_images(data_dir, *db, stop, {}, [&](std::int64_t done, std::int64_t total) {
    // Set before the notifier runs, so whoever reads the status on being notified sees the new
    // figures. 2 of 3 counts as running, 3 of 3 does not.
    status.set({done < total, done, total});
    if (notify) notify();
  });
  // A stopped or failed pass ends short of the total: the page hears that it ended too.
  const bool short_of_total = status.get().running;
  status.finish();
  if (short_of_total && notify) notify();
  if (!r) {
    log()->warn("image backfill failed (silent): {}", r.error().message);
    return;
  }
  // Stays quiet on a launch that found nothing to convert or defer.
  if (r->pages_converted != 0 || r->pages_deferred != 0) {
    log()->info("image backfill: {} images across {} pages converted, {} pages deferred", r->images_converted,
                r->pages_converted, r->pages_deferred);
  }
}

}  // namespace velbrin::attachments::backfill
