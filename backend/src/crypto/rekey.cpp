#include "crypto/rekey.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "crypto/keyed_open.h"
#include "crypto/private_file.h"
#include "files/atomic_file.h"

namespace velbrin::crypto {

namespace fs = std::filesystem;

namespace {

std::function<void(std::string_view)>& step_hook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

void step(std::string_view name) {
  if (auto& h = step_hook()) h(name);
}

fs::path with_extension(const fs::path& file, std::string_view ext) {
  fs::path p = file;
  p.replace_extension(ext);
  return p;
}

std::string os_text(int err) { return std::generic_category().message(err); }

// Flushes a file's data and metadata to the disk.
Result<void> sync_file(const fs::path& file) {
  if (auto s = files::sync_file(file); !s) return fail(os_text(s.error().code));
  return ok();
}

// Makes the renames and links inside the file's folder durable.
Result<void> sync_dir(const fs::path& file) {
  if (auto s = files::sync_parent_folder(file); !s) return fail(os_text(s.error().code));
  return ok();
}

bool exists_no_follow(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

bool same_file(const fs::path& a, const fs::path& b) {
  struct stat sa{}, sb{};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

constexpr std::string_view kInUse = "the database file is in use by another connection";

// Empties the write-ahead log into the main file, leaves write-ahead logging and takes the file's
// exclusive lock for as long as this connection stays open. Any other connection to the file
// (another process included) makes one of these steps fail: the checkpoint reports busy, or the
// change of journal mode or the exclusive lock is refused.
Result<void> quiesce(const db::Connection& conn, const fs::path& db_file) {
  auto busy = conn.query_row("PRAGMA wal_checkpoint(TRUNCATE);", {}, [](const db::Row& r) { return r.integer(0); });
  if (!busy) return fail("failed to set journal mode: " + busy.error().message);
  if (*busy != 0) return fail("failed to set journal mode: " + std::string(kInUse));
  auto mode = conn.query_row("PRAGMA journal_mode=DELETE;", {}, [](const db::Row& r) { return r.text(0); });
  if (!mode) return fail("failed to set journal mode: " + mode.error().message);
  if (*mode != "delete") return fail("failed to set journal mode: " + std::string(kInUse));
  std::error_code ec;
  fs::path wal = db_file;
  wal += "-wal";
  if (fs::exists(wal, ec) && fs::file_size(wal, ec) > 0)
    return fail("failed to set journal mode: " + std::string(kInUse));
  if (auto r = conn.execute_batch("PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; COMMIT;"); !r)
    return fail("failed to set journal mode: " + r.error().message);
  return ok();
}

// Exports the open database into the staged file under key ("" = plaintext) through the schema
// name alias, with the step texts of the calling operation.
struct ExportTexts {
  std::string_view attach;
};

// While the export runs: the staged file's size so far, of the source's size. The engine calls the
// handler every few thousand steps of its program; a report is made at each whole per cent.
struct ExportWatch {
  const fs::path* stage;
  std::int64_t total;
  const db::ProgressFn* progress;
  std::int64_t reported = 0;
};

int watch_export(void* state) {
  auto* w = static_cast<ExportWatch*>(state);
  struct stat st {};
  if (::stat(w->stage->c_str(), &st) != 0) return 0;
  // The last bytes are reported only once the whole change is done.
  const std::int64_t done = std::min<std::int64_t>(st.st_size, w->total - 1);
  if (done >= w->reported + std::max<std::int64_t>(1, w->total / 100)) {
    w->reported = done;
    (*w->progress)(done, w->total);
  }
  return 0;
}

Result<void> export_into(const db::Connection& conn, const fs::path& stage, std::string_view alias,
                         std::string_view key, const ExportTexts& texts, ExportWatch* watch) {
  // The staged path and the key are bound, never spliced into the statement.
  const std::string attach = "ATTACH DATABASE ?1 AS " + std::string(alias) + " KEY ?2;";
  if (auto r = conn.execute(attach, {stage.string(), std::string(key)}); !r)
    return fail(std::string(texts.attach) + r.error().message);
  const std::string exp = "SELECT sqlcipher_export('" + std::string(alias) + "');";
  if (watch) sqlite3_progress_handler(conn.raw(), 1000, watch_export, watch);
  auto exported = conn.query_row(exp, {}, [](const db::Row&) -> Result<int> { return 0; });
  if (watch) sqlite3_progress_handler(conn.raw(), 0, nullptr, nullptr);
  if (!exported) return fail("sqlcipher_export failed: " + exported.error().message);
  // The export copies tables and rows, not the schema version the file records: without it the
  // new file would read as one of no known version, one an older program would not refuse.
  auto version = conn.query_row("PRAGMA main.user_version", {}, [](const db::Row& r) { return r.integer(0); });
  if (!version) return fail("sqlcipher_export failed: " + version.error().message);
  if (auto r = conn.execute_batch("PRAGMA " + std::string(alias) + ".user_version = " + std::to_string(*version) + ";");
      !r)
    return fail("sqlcipher_export failed: " + r.error().message);
  if (auto r = conn.execute_batch("DETACH DATABASE " + std::string(alias) + ";"); !r)
    return fail("failed to detach: " + r.error().message);
  return ok();
}

// Makes the backup as a second name of the old file, or as a flushed copy where the file system
// has no hard links. An existing backup is never replaced: it may be the only good copy left by an
// interrupted change. A link to the database file itself (made by an attempt that died before its
// swap) is the same file and is reused.
Result<void> make_backup(const fs::path& db_file, const fs::path& bak) {
  if (exists_no_follow(bak)) {
    if (same_file(db_file, bak)) return ok();
    return fail("failed to back up original db: " + bak.string() +
                " is left from an interrupted change; move it away first");
  }
  if (::link(db_file.c_str(), bak.c_str()) != 0) {
    const int err = errno;
    if (err == EEXIST) return fail("failed to back up original db: " + os_text(err));
    fs::path part = bak;
    part += ".part";
    remove_quietly(part);
    std::error_code ec;
    if (!fs::copy_file(db_file, part, fs::copy_options::none, ec))
      return fail("failed to back up original db: " + ec.message());
    if (auto s = sync_file(part); !s) {
      remove_quietly(part);
      return fail("failed to back up original db: " + s.error().message);
    }
    if (::link(part.c_str(), bak.c_str()) != 0) {
      const int e2 = errno;
      remove_quietly(part);
      return fail("failed to back up original db: " + os_text(e2));
    }
    remove_quietly(part);
  }
  if (auto s = sync_dir(db_file); !s) return fail("failed to back up original db: " + s.error().message);
  return ok();
}

// Puts the backup back under the database name (replacing the new file) and makes that durable.
void restore_backup(const fs::path& bak, const fs::path& db_file) {
  if (::rename(bak.c_str(), db_file.c_str()) == 0) (void)sync_dir(db_file);
}

struct Plan {
  fs::path stage;
  std::string_view alias;
  std::string new_key;  // "" = plaintext
  ExportTexts texts;
  std::function<Result<db::Connection>()> open_source;
  std::string_view open_text;
  std::function<Result<void>()> verify;
  std::string_view verify_text;
  const PlainCopyScrub* scrub = nullptr;
  const db::ProgressFn* progress = nullptr;
};

Result<void> rewrite(const fs::path& db_file, const Plan& plan) {
  remove_quietly(plan.stage);
  const bool has_progress = plan.progress && *plan.progress;
  std::int64_t total = 1;
  {
    auto conn = plan.open_source();
    if (!conn) return fail(std::string(plan.open_text) + conn.error().message);
    if (auto q = quiesce(*conn, db_file); !q) return q;
    // Progress is counted in bytes of the new file written, of the old file's size (the log was
    // just emptied into it).
    std::error_code ec;
    const auto size = fs::file_size(db_file, ec);
    total = std::max<std::int64_t>(1, ec ? 1 : static_cast<std::int64_t>(size));
    if (has_progress) (*plan.progress)(0, total);
    ExportWatch watch{&plan.stage, total, plan.progress};
    if (auto e = export_into(*conn, plan.stage, plan.alias, plan.new_key, plan.texts, has_progress ? &watch : nullptr);
        !e)
      return e;
  }  // the source connection closes here, releasing its exclusive lock
  step("exported");

  if (plan.scrub && *plan.scrub) {
    auto staged = open_plain(plan.stage);
    if (!staged) return fail("sqlcipher_export failed: " + staged.error().message);
    if (auto s = staged->execute_batch("PRAGMA secure_delete=ON;"); !s)
      return fail("sqlcipher_export failed: " + s.error().message);
    if (auto s = (*plan.scrub)(*staged); !s) return fail("sqlcipher_export failed: " + s.error().message);
  }
  if (auto s = sync_file(plan.stage); !s) return fail("sqlcipher_export failed: " + s.error().message);
  step("staged-synced");

  const fs::path bak = backup_path(db_file);
  if (auto b = make_backup(db_file, bak); !b) return b;
  step("backed-up");

  if (::rename(plan.stage.c_str(), db_file.c_str()) != 0) {
    const int err = errno;
    // The database file was never touched; the backup is only a second name for it.
    if (same_file(db_file, bak)) remove_quietly(bak);
    return fail("failed to replace db file: " + os_text(err));
  }
  if (auto s = sync_dir(db_file); !s) {
    restore_backup(bak, db_file);
    return fail("failed to replace db file: " + s.error().message);
  }
  step("swapped");

  if (auto v = plan.verify(); !v) {
    restore_backup(bak, db_file);
    return fail(std::string(plan.verify_text) + v.error().message);
  }
  step("verified");

  remove_quietly(bak);
  (void)sync_dir(db_file);
  step("done");
  if (has_progress) (*plan.progress)(total, total);
  return ok();
}

}  // namespace

fs::path encrypted_stage_path(const fs::path& db_file) { return with_extension(db_file, "db.encrypted"); }
fs::path rekeyed_stage_path(const fs::path& db_file) { return with_extension(db_file, "db.rekeyed"); }
fs::path backup_path(const fs::path& db_file) { return with_extension(db_file, "db.bak"); }

Result<void> encrypt_plaintext_database(const fs::path& db_file, std::string_view key,
                                        const db::ProgressFn& progress) {
  Plan plan;
  plan.progress = &progress;
  plan.stage = encrypted_stage_path(db_file);
  plan.alias = "encrypted";
  plan.new_key = std::string(key);
  plan.texts = {"failed to attach encrypted db: "};
  plan.open_source = [&] { return open_plain(db_file); };
  plan.open_text = "failed to open unencrypted db: ";
  plan.verify = [&]() -> Result<void> {
    auto c = open_keyed(db_file, key);
    if (!c) return fail(c.error());
    return ok();
  };
  plan.verify_text = "encrypted db verification failed: ";
  auto r = rewrite(db_file, plan);
  wipe(plan.new_key);
  return r;
}

Result<void> rekey_database(const fs::path& db_file, std::string_view current_key,
                            const std::optional<std::string>& next_key, const PlainCopyScrub& scrub,
                            const db::ProgressFn& progress) {
  Plan plan;
  plan.progress = &progress;
  plan.stage = rekeyed_stage_path(db_file);
  plan.alias = "staged";
  plan.new_key = next_key ? *next_key : std::string();
  plan.texts = {"failed to attach the new db: "};
  plan.open_source = [&] { return open_keyed(db_file, current_key); };
  plan.open_text = "failed to open encrypted db: ";
  plan.verify = [&]() -> Result<void> {
    if (next_key) {
      auto c = open_keyed(db_file, *next_key);
      if (!c) return fail(c.error());
      return ok();
    }
    if (looks_encrypted(db_file)) return fail("Query is not read-only");
    auto c = open_plain(db_file);
    if (!c) return fail(c.error());
    return ok();
  };
  plan.verify_text = "the re-keyed db did not open: ";
  if (!next_key) plan.scrub = &scrub;
  auto r = rewrite(db_file, plan);
  wipe(plan.new_key);
  return r;
}

std::optional<std::string> recover_interrupted_change(const fs::path& db_file) {
  const fs::path bak = backup_path(db_file);
  if (!exists_no_follow(db_file)) {
    if (!exists_no_follow(bak)) return std::nullopt;
    if (::rename(bak.c_str(), db_file.c_str()) != 0)
      return "could not restore the database from " + bak.string() + ": " + os_text(errno);
    (void)sync_dir(db_file);
    remove_quietly(encrypted_stage_path(db_file));
    remove_quietly(rekeyed_stage_path(db_file));
    return "restored the database from " + bak.string();
  }
  // The database path holds a whole file: staged copies of an interrupted attempt (a plaintext one
  // among them, after a decrypt) are never used again.
  remove_quietly(encrypted_stage_path(db_file));
  remove_quietly(rekeyed_stage_path(db_file));
  if (!exists_no_follow(bak)) return std::nullopt;
  if (same_file(db_file, bak)) {
    remove_quietly(bak);
    (void)sync_dir(db_file);
    return "removed a second name of the database left by an interrupted change";
  }
  return "kept a backup left by an interrupted change at " + bak.string();
}

void set_step_hook(std::function<void(std::string_view step)> hook) { step_hook() = std::move(hook); }

}  // namespace velbrin::crypto
