/*
 * Carries attachment blobs to and from the relay as sealed objects, with one pass for each
 * direction. The upload pass takes due rows, checks each file against its hash and size, seals it
 * under the current epoch's key, sends it, and records the object key together with an op-log
 * reference in one transaction. The fetch pass goes the other way: download, open, compare the
 * hash, write the blob, then mark the row as local. Neither pass holds the database lock during a
 * network request. Upload back-off is kept in the attachments row, while fetch back-off lives in
 * process memory. load_object_context supplies the relay, user and keys that both passes need.
 */
#include "attachments/backfill/objects.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>
#include <system_error>
#include <limits>
#include <mutex>
#include <set>
#include <unordered_map>

#include "attachments/blob_store.h"
#include "attachments/records/inline_copy.h"
#include "attachments/records/sync_gate.h"
#include "attachments/source_file.h"
#include "encoding/hex.h"
#include "ids/uuid.h"
#include "logging/log.h"
#include "op_log/emit.h"
#include "sync/config/current_epoch.h"
#include "sync/envelope.h"
#include "sync/epoch_keys.h"
#include "sync/primitives/hash.h"
#include "sync/wire/attachment_object.h"
#include "time/time.h"

namespace velbrin::attachments::backfill {

namespace {

auto log() { return logging::logger("velbrin_lib::attachments::backfill"); }

// One pass of each kind at a time in the process.
std::mutex g_upload_pass;
// Separate from the upload mutex, so an upload and a fetch may overlap. A second pass of the same
// kind answers 0 at once instead of waiting.
std::mutex g_fetch_pass;

// Process-wide state of the fetch pass.
struct FetchState {
  // Guards all the fields below. Where it is taken together with the database lock, the database
  // lock comes first; keep that order, or two threads could each wait for the other.
  std::mutex mu;
  struct Attempts {
    std::int64_t n = 0;
    // Wall-clock milliseconds; pending_object_fetch holds the blob back while this is later than
    // now.
    std::int64_t retry_at_ms = 0;
  };
  // Held in memory only, so a restart forgets the back-off and tries again at once. A successful
  // fetch removes its entry.
  std::unordered_map<std::string, Attempts> attempts;  // by blob hash
  // Epochs whose missing key has already been logged. This quiets the log and does not hold any
  // row back.
  std::set<std::int64_t> missing_epochs;
  bool unfetchable_reported = false;
  std::function<void(std::int64_t)> notifier;
};

FetchState& fetch_state() {
  static FetchState s;
  return s;
}

// From this size on, the upload checks a blob's hash beside its sealing rather than before it.
constexpr std::size_t kHashAsideBytes = 1u << 20;

// The pieces in which a large object is sealed and its digests follow the seal.
constexpr std::size_t kSealPieceBytes = 1u << 20;

// A null pointer means the pass cannot be stopped from outside.
bool stopped(const std::atomic<bool>* stop) { return stop != nullptr && stop->load(); }

// A sealed object and the two digests its upload needs: the SHA-256 the request's signature
// covers and the BLAKE3 that is its object key, each as lower-case hex.
struct SealedObject {
  std::string bytes;
  std::string sha256_hex;
  std::string object_key;
};

// Seals `plain` under a fresh identifier. From kHashAsideBytes on, each digest is taken on a
// thread of its own, a piece behind the seal, so the three passes over the sealed bytes take
// about as long as the seal alone.
SealedObject seal_object(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> plain) {
  const auto op_id = ids::new_uuid_v4_bytes();
  // The size is known before sealing, which lets the buffer be made once and tells each digest
  // when it has seen everything.
  const std::size_t total = sync::envelope::sealed_size(plain.size());
  SealedObject out;
  // Shared by the sealing thread and the two digest threads. The sealing side writes it, the
  // digests only read it, and both do so under mu.
  struct Progress {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t ready = 0;  // bytes of the sealed object that are final
    bool ended = false;     // no more will come (all sealed, or the seal refused)
  } progress;
  // Set before either thread is started and not changed afterwards, so the digests read it without
  // the lock.
  const std::uint8_t* sealed = nullptr;
  // Hashes the sealed bytes as they become final; false when the seal ended short.
  auto follow = [&](auto& digest) {
    // Each digest keeps its own position, so a slow one does not hold the other back.
    std::size_t done = 0;
    for (;;) {
      std::size_t upto = 0;
      bool ended = false;
      {
        std::unique_lock lk(progress.mu);
        // Wakes for new bytes or for the end. Without the second condition a refused seal would
        // leave the digest waiting for good.
        progress.cv.wait(lk, [&] { return progress.ready > done || progress.ended; });
        upto = progress.ready;
        ended = progress.ended;
      }
      // Hashes outside the lock, so the seal can go on publishing. If ready moves from 1 MiB to
      // 2.5 MiB while this digest is busy, its next turn takes the 1.5 MiB between in one go.
      if (upto > done) digest.add(std::span(sealed + done, upto - done));
      done = upto;
      // Asked before ended, because the last piece sets ended as well; the other way round a
      // complete object would be reported as cut short.
      if (done == total) return true;
      if (ended) return false;
    }
  };
  sync::primitives::Sha256Stream sha;
  sync::primitives::Blake3Stream b3;
  // Both futures are declared after the state their threads use. A future from std::async waits in
  // its destructor, so the threads are gone before the digests and progress are destroyed.
  std::future<bool> sha_aside;
  std::future<bool> b3_aside;
  bool ok = false;
  // Hands over the space without filling it first, as the seal overwrites all of it. The callback
  // must not let an exception out, which is why a failed thread start is caught inside.
  out.bytes.resize_and_overwrite(total, [&](char* data, std::size_t n) {
    auto* bytes = reinterpret_cast<std::uint8_t*>(data);
    sealed = bytes;
    // For small files, starting two threads would cost more than it saves; their digests are taken
    // after the seal.
    if (plain.size() >= kHashAsideBytes) {
      try {
        // If this thread starts and the next does not, only the first future is valid. The two are
        // therefore tested one by one further down.
        sha_aside = std::async(std::launch::async, [&] { return follow(sha); });
        b3_aside = std::async(std::launch::async, [&] { return follow(b3); });
      } catch (const std::system_error&) {
        // no thread to be had: hashed after the seal
      }
    }
    // Called by the seal with the number of leading bytes that will not change any more.
    auto publish = [&](std::size_t final_bytes) {
      {
        std::lock_guard lk(progress.mu);
        progress.ready = final_bytes;
        // Set in the same locked step as ready, so a digest that sees the final count also sees
        // the end.
        if (final_bytes == n) progress.ended = true;
      }
      progress.cv.notify_all();
    };
    ok = sync::envelope::encrypt_op_into(key, op_id, plain, std::span(bytes, n), kSealPieceBytes, publish);
    // A refused seal may never publish its last piece. Without this signal the digests would go on
    // waiting, and the get() calls below would never return.
    if (!ok) {
      {
        std::lock_guard lk(progress.mu);
        progress.ended = true;
      }
      progress.cv.notify_all();
    }
    // The threads read these bytes: each is done before the string is handed on.
    if (sha_aside.valid()) ok = sha_aside.get() && ok;
    else if (ok) sha.add(std::span(bytes, n));
    // get() stands before ok on purpose: the wait must take place even when the seal has failed,
    // since the thread may still be reading the buffer.
    if (b3_aside.valid()) ok = b3_aside.get() && ok;
    else if (ok) b3.add(std::span(bytes, n));
    return n;
  });
  // An empty object_key is how the caller recognises a failed seal; partly sealed bytes are not
  // handed out.
  if (!ok) return SealedObject{};
  out.sha256_hex = encoding::hex_encode(sha.finish());
  out.object_key = encoding::hex_encode(b3.finish());
  return out;
}

// Compares against the limit minus b, a subtraction that cannot itself overflow. With a ten below
// the maximum and b = 60000 the answer is the maximum.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
  if (b < 0 && a < std::numeric_limits<std::int64_t>::min() - b) return std::numeric_limits<std::int64_t>::min();
  return a + b;
}

// Best effort: a failed delete is logged and not tried again here. The what argument labels the
// log line, and "possibly-committed" also changes the hint about what may be left behind.
void delete_relay_object(std::string_view relay_url, const sync::keys::DeviceKeys& device, std::string_view user_id,
                         std::string_view object_key, std::string_view blob_hash, std::string_view what,
                         const std::atomic<bool>* stop) {
  auto del = sync::wire::attachment_object::delete_object(relay_url, device, user_id, object_key, stop);
  if (!del) {
    log()->warn("object upload: could not delete the {} object {} for {}; {}: {}", what, object_key, blob_hash,
                what == "possibly-committed" ? "if the relay did commit it, it is orphaned on a relay with no orphan GC"
                                             : "it is orphaned on a relay with no orphan GC",
                sync::wire::display_wire_error(del.error()));
  }
}

void record_failed_fetch(std::string_view blob_hash) {
  auto& s = fetch_state();
  std::lock_guard lk(s.mu);
  auto& a = s.attempts[std::string(blob_hash)];
  // A blob without an entry starts from zero, so its first failure gives n = 1 and a wait of 60
  // seconds.
  a.n += 1;
  a.retry_at_ms = saturating_add(time::now_ms(), retry_delay_ms(a.n));
}

// Runs on the caller's connection, so the caller must hold the database lock, as
// pending_object_fetch does.
void report_unfetchable_once(const db::Connection& conn) {
  {
    auto& s = fetch_state();
    std::lock_guard lk(s.mu);
    if (s.unfetchable_reported) return;
    // Set before the query runs, so even a failed query uses up the one report of this process.
    s.unfetchable_reported = true;
  }
  auto n = conn.query_row(
      "SELECT COUNT(*) FROM attachments WHERE sync = 1 AND has_local = 0 AND (object_key IS NULL OR object_key = '')",
      {}, [](const db::Row& r) { return r.integer(0); });
  if (n && *n > 0) {
    log()->info(
        "object fetch: {} referenced attachment(s) carry no object key and can never be fetched — they predate the "
        "object upload. Left alone; re-syncing the file from the device that holds it will supply a key.",
        *n);
  }
}

// The bytes of a blob file, read as an untrusted file: a regular file within the attachment cap.
// None when there is no such file.
Result<std::optional<std::vector<std::uint8_t>>> read_local_blob(const std::filesystem::path& root,
                                                                 std::string_view hash, bool& oversize) {
  // An empty answer can mean a missing file or one over the cap. This flag is what tells them
  // apart, and the caller treats only the second as damage.
  oversize = false;
  auto path = blob_path(root, hash);
  if (!path) return fail(path.error());
  auto bytes = read_source_file(*path, kMaxAttachmentBytes);
  if (bytes) return std::optional<std::vector<std::uint8_t>>(std::move(*bytes));
  if (bytes.error().too_large) {
    oversize = true;
    return std::optional<std::vector<std::uint8_t>>{};
  }
  // A missing file is recognised by its error text, so this depends on read_source_file reporting
  // the system's own wording.
  if (bytes.error().text == std::strerror(ENOENT)) return std::optional<std::vector<std::uint8_t>>{};
  return fail(bytes.error().text);
}

}  // namespace

// Doubles the wait with each failure up to one hour: n = 1 gives 60 s, 2 gives 120 s and 6 gives
// 1920 s. For 7 the result would be 3840 s and is cut to 3600 s.
std::int64_t retry_delay_ms(std::int64_t n) {
  constexpr std::int64_t kBase = 60'000;
  constexpr std::int64_t kCap = 3'600'000;
  if (n < 2) return kBase;
  // Keeps the shift at 16 or less, so a very high failure count cannot overflow the product before
  // the cap is applied.
  const std::int64_t shift = std::min<std::int64_t>(n, 17) - 1;
  return std::min<std::int64_t>(kBase << shift, kCap);
}

// Lists smaller files first, so one large upload does not hold up many short ones. A row whose
// back-off has not yet run out is left out by the query.
Result<std::vector<UploadCandidate>> pending_object_upload(db::DbHandle& db, std::int64_t now_ms) {
  auto g = db.lock();
  if (!g) return fail(g.error());
  auto rows = g->conn().query_map(
      "SELECT a.blob_hash, a.mime_type, a.size_bytes FROM attachments a WHERE a.sync = 1 AND a.has_local = 1 AND "
      "a.object_key IS NULL AND a.upload_retry_at_ms <= ?1 ORDER BY a.size_bytes",
      {now_ms}, [](const db::Row& r) -> Result<UploadCandidate> {
        auto h = r.text(0);
        if (!h) return fail(h.error());
        auto m = r.opt_text(1);
        if (!m) return fail(m.error());
        auto z = r.integer(2);
        if (!z) return fail(z.error());
        return UploadCandidate{std::move(*h), std::move(*m), *z};
      });
  if (!rows) return fail(rows.error());
  std::vector<UploadCandidate> out;
  for (auto& c : *rows) {
    // Rows that already have a committed inline copy are passed over without being changed, so
    // they are looked at again in each pass.
    auto copy = has_committed_inline_copy(g->conn(), c.blob_hash);
    if (!copy) return fail(copy.error());
    if (!*copy) out.push_back(std::move(c));
  }
  return out;
}

// Takes the database lock itself; upload_objects calls it only after its own hold has ended.
// Unlike the fetch side, the count is stored in the row and survives a restart.
void record_failed_upload(db::DbHandle& db, std::string_view blob_hash, std::int64_t now_ms) {
  auto g = db.lock();
  if (!g) return;
  auto prev = g->conn().query_row("SELECT upload_attempts FROM attachments WHERE blob_hash = ?1", {blob_hash},
                                  [](const db::Row& r) { return r.integer(0); });
  // A count that cannot be read is treated as a first failure rather than giving up the back-off.
  const std::int64_t n = prev ? *prev + 1 : 1;
  // The caller passes the time its pass began, so the wait runs from there: a first failure 50 s
  // into a pass is due again 10 s later.
  const std::int64_t retry = saturating_add(now_ms, retry_delay_ms(n));
  auto u = g->conn().execute("UPDATE attachments SET upload_attempts = ?1, upload_retry_at_ms = ?2 WHERE blob_hash = ?3",
                             {n, retry, blob_hash});
  if (!u) log()->warn("object upload: could not record the failed attempt for {}: {}", blob_hash, u.error().message);
}

Result<std::int64_t> upload_objects(db::DbHandle& db, const std::filesystem::path& blob_root,
                                    std::string_view relay_url, std::string_view user_id,
                                    const sync::keys::DeviceKeys& device, const sync::keys::UserKeys& user,
                                    op_log::OpLogEngine& engine, const std::atomic<bool>* stop) {
  std::unique_lock pass(g_upload_pass, std::try_to_lock);
  if (!pass.owns_lock()) return 0;
  // Rows without back-off hold 0 as their retry time, after the reset on success for one. A clock
  // set before 1970 would give a negative time and make none of them due.
  const std::int64_t now = std::max<std::int64_t>(time::now_ms(), 0);
  auto candidates = pending_object_upload(db, now);
  if (!candidates) return fail(candidates.error());

  std::int64_t count = 0;
  for (const auto& c : *candidates) {
    if (stopped(stop)) break;
    bool oversize = false;
    auto bytes = read_local_blob(blob_root, c.blob_hash, oversize);
    if (!bytes) {
      log()->warn("object upload: read {}: {}", c.blob_hash, bytes.error().message);
      // No attempt is recorded for an unreadable or missing file, so the next pass looks for it
      // again without delay.
      continue;
    }
    if (!*bytes && !oversize) {
      log()->warn("object upload: {} is not in the blob store", c.blob_hash);
      continue;
    }
    // A damaged blob file must not be sealed and spread: the file has to match its name and size.
    // The hash of a large file is checked on a thread of its own while the key is read and the
    // bytes sealed (what is sealed is dropped unsent when the check fails): each takes about as
    // long as the other, and the check no longer adds its time to the upload's.
    auto damaged = [&] {
      log()->warn("object upload: the blob file of {} does not match its hash or size; marked not on this device",
                  c.blob_hash);
      auto g = db.lock();
      if (g) {
        // Takes the row out of the upload list. The fetch pass can pick it up only once it carries
        // an object key.
        auto u = g->conn().execute("UPDATE attachments SET has_local = 0 WHERE blob_hash = ?1", {c.blob_hash});
        if (!u) log()->warn("object upload: could not mark {} as not on this device: {}", c.blob_hash, u.error().message);
      }
    };
    // The oversize test must come first, because in that case bytes holds no vector to take a size
    // from.
    if (oversize || static_cast<std::int64_t>((*bytes)->size()) != c.size_bytes) {
      damaged();
      continue;
    }
    const std::vector<std::uint8_t>& plain = **bytes;
    // Declared after bytes, so leaving the loop body early waits for the hashing thread before the
    // vector it reads is freed.
    std::future<std::string> check;
    if (plain.size() >= kHashAsideBytes) {
      try {
        check = std::async(std::launch::async, [&plain] { return sha256_hex(plain); });
      } catch (const std::system_error&) {
        // no thread to be had: checked here instead
      }
    }
    // Small files, and large ones for which no thread could be started, are checked here, before
    // any key is read.
    if (!check.valid() && sha256_hex(plain) != c.blob_hash) {
      damaged();
      continue;
    }
    // Waits for a check still running; true when there was none or the hash matched.
    auto matches = [&] { return !check.valid() || check.get() == c.blob_hash; };

    // The current epoch and its content key, under one short hold of the lock.
    std::optional<sync::keys::Key32> key;
    std::int64_t epoch = 0;
    std::string key_error;
    {
      // The lock covers only the reading of the epoch and key; sealing a large file under it would
      // block other users of the database.
      auto g = db.lock();
      if (!g) {
        key_error = g.error().message;
      } else {
        auto e = sync::config::current_epoch(g->conn());
        if (!e) {
          key_error = e.error().message;
        } else {
          epoch = *e;
          // Both epoch and key are read in the same hold, so the epoch recorded with the object is
          // the one whose key sealed it.
          auto k = sync::epoch::content_master_key_for_epoch(g->conn(), user, epoch);
          if (!k) {
            key_error = k.error().message;
          } else if (!*k) {
            key_error = fmt::format("no content key for epoch {} on attachment object upload", epoch);
          } else {
            key = std::move(**k);
          }
        }
      }
    }
    SealedObject sealed;
    const bool have_key = key.has_value();
    if (have_key) {
      sealed = seal_object(key->span(), plain);
      key.reset();  // the copy of the key is wiped as it goes
      if (sealed.object_key.empty()) key_error = "the object could not be sealed";
    }
    // Also runs when there is no key, so a damaged file is reported as damaged and not as a key
    // problem. Call it once per file: get() empties the future, after which matches() would answer
    // true unasked.
    if (!matches()) {
      damaged();
      continue;
    }
    if (!have_key || sealed.object_key.empty()) {
      log()->warn("object upload: put {}: {}", c.blob_hash, key_error);
      record_failed_upload(db, c.blob_hash, now);
      continue;
    }

    // Kept apart from the sealed bytes, which are given away to the request, because the row, the
    // logs and any later delete still need it.
    const std::string object_key = std::move(sealed.object_key);
    auto put = sync::wire::attachment_object::put_object(relay_url, device, user_id, object_key,
                                                         std::move(sealed.bytes), sealed.sha256_hex, stop);
    // Stopped mid-way: the program is ending. No attempt is counted and no further request made;
    // the next pass seals the file afresh under a new object key.
    if (!put && stopped(stop)) break;
    if (!put) {
      log()->warn("object upload: put {}: {}", c.blob_hash, sync::wire::display_wire_error(put.error()));
      record_failed_upload(db, c.blob_hash, now);
      // A failed request does not prove that nothing was stored, since only the answer may have
      // been lost. The delete is therefore tried anyway.
      delete_relay_object(relay_url, device, user_id, object_key, c.blob_hash, "possibly-committed", stop);
      continue;
    }

    enum class Recorded { Yes, Revoked, Lost, Failed };
    // Starts as Failed, so each early way out counts as a failure unless a later step says
    // otherwise.
    Recorded outcome = Recorded::Failed;
    std::string failure;
    {
      auto g = db.lock();
      if (!g) {
        failure = g.error().message;
      } else {
        const db::Connection& conn = g->conn();
        // The transaction ties the object key to its op-log reference. If the reference cannot be
        // emitted, the key is rolled back with it and the row stays due for upload.
        auto begin = conn.execute("BEGIN");
        if (!begin) {
          failure = begin.error().message;
        } else {
          // The flag is read again because sealing and sending ran without the lock, and sync may
          // have been switched off meanwhile. A row that is gone or unreadable is treated the same
          // way.
          auto flag = conn.query_row("SELECT sync FROM attachments WHERE blob_hash = ?1", {c.blob_hash},
                                     [](const db::Row& r) { return r.integer(0); });
          if (!flag || *flag == 0) {
            outcome = Recorded::Revoked;
          } else {
            // Only a row without an object takes this one: a pass that recorded first wins.
            auto u = conn.execute(
                "UPDATE attachments SET object_key = ?1, object_epoch = ?2, size_bytes = ?3, upload_attempts = 0, "
                "upload_retry_at_ms = 0 WHERE blob_hash = ?4 AND object_key IS NULL",
                {object_key, epoch, static_cast<std::int64_t>(plain.size()), c.blob_hash});
            if (!u) {
              failure = u.error().message;
            } else if (*u == 0) {
              // No row changed means that object_key was no longer NULL, so the object sent here
              // is a surplus one.
              outcome = Recorded::Lost;
            } else if (auto e = op_log::emit_attachment_reference(engine, conn, c.blob_hash, c.mime_type,
                                                                  static_cast<std::int64_t>(plain.size()), object_key,
                                                                  epoch);
                       !e) {
              failure = e.error().message;
            } else if (auto done = conn.execute("COMMIT"); !done) {
              failure = done.error().message;
            } else {
              outcome = Recorded::Yes;
            }
          }
          // Covers a failed COMMIT as well, so the connection is not handed back with a
          // transaction still open.
          if (outcome != Recorded::Yes) (void)conn.execute("ROLLBACK");
        }
      }
    }
    // In each case but Yes no row refers to the new object, so it is deleted from the relay. Only
    // Failed adds to the back-off, because the other two leave nothing to retry.
    switch (outcome) {
      case Recorded::Yes:
        ++count;
        break;
      case Recorded::Revoked:
        log()->info("object upload: {} was un-synced while its object was in flight; deleting {} instead of recording it",
                    c.blob_hash, object_key);
        delete_relay_object(relay_url, device, user_id, object_key, c.blob_hash, "revoked", stop);
        break;
      case Recorded::Lost:
        log()->info("object upload: {} got its object from another pass meanwhile; deleting the extra object {}",
                    c.blob_hash, object_key);
        delete_relay_object(relay_url, device, user_id, object_key, c.blob_hash, "extra", stop);
        break;
      case Recorded::Failed:
        log()->warn("object upload: record reference for {}: {}", c.blob_hash, failure);
        record_failed_upload(db, c.blob_hash, now);
        delete_relay_object(relay_url, device, user_id, object_key, c.blob_hash, "unreferenced", stop);
        break;
    }
  }
  return count;
}

Result<std::vector<FetchCandidate>> pending_object_fetch(db::DbHandle& db) {
  std::vector<FetchCandidate> rows;
  {
    auto g = db.lock();
    if (!g) return fail(g.error());
    auto read = g->conn().query_map(
        "SELECT blob_hash, object_key, object_epoch FROM attachments WHERE sync = 1 AND has_local = 0 AND object_key "
        "IS NOT NULL AND object_key <> '' AND gc_swept = 0 ORDER BY size_bytes",
        {}, [](const db::Row& r) -> Result<FetchCandidate> {
          auto h = r.text(0);
          if (!h) return fail(h.error());
          auto k = r.text(1);
          if (!k) return fail(k.error());
          auto e = r.opt_integer(2);
          if (!e) return fail(e.error());
          // A row without an epoch is read as epoch 0.
          return FetchCandidate{std::move(*h), std::move(*k), e->value_or(0)};
        });
    if (!read) return fail(read.error());
    rows = std::move(*read);
    // Called while the database lock is still held, since it queries on the same connection.
    report_unfetchable_once(g->conn());
  }
  const std::int64_t now = time::now_ms();
  auto& s = fetch_state();
  std::lock_guard lk(s.mu);
  // The back-off is not in the table, so it is applied here, after the database lock is released.
  // A row that failed for the first time 59 s ago is dropped, and from 60 s on it is kept.
  std::erase_if(rows, [&](const FetchCandidate& c) {
    auto it = s.attempts.find(c.blob_hash);
    return it != s.attempts.end() && it->second.retry_at_ms > now;
  });
  return rows;
}

Result<std::int64_t> fetch_objects(db::DbHandle& db, const std::filesystem::path& blob_root,
                                   std::string_view relay_url, std::string_view user_id,
                                   const sync::keys::DeviceKeys& device, const sync::keys::UserKeys& user,
                                   const std::atomic<bool>* stop) {
  std::unique_lock pass(g_fetch_pass, std::try_to_lock);
  if (!pass.owns_lock()) return 0;
  auto candidates = pending_object_fetch(db);
  if (!candidates) return fail(candidates.error());

  std::int64_t count = 0;
  for (const auto& c : *candidates) {
    if (stopped(stop)) break;
    // Both names come from other devices: only digests in their written form reach a path.
    if (!encoding::is_lower_hex64(c.blob_hash) || !encoding::is_lower_hex64(c.object_key)) {
      log()->warn("object fetch: skipped a row whose blob hash or object key is not 64 lower-case hex digits");
      continue;
    }
    std::optional<sync::keys::Key32> key;
    std::string error;
    {
      auto g = db.lock();
      if (!g) {
        // The errors set in this block lead to a back-off, while a key that is simply absent
        // leaves error empty and is handled apart.
        error = "db mutex: " + g.error().message;
      } else {
        // Uses the epoch stored with the row, not the current one, because an object opens only
        // under the key it was sealed with.
        auto k = sync::epoch::content_master_key_for_epoch(g->conn(), user, c.epoch);
        if (!k) {
          error = k.error().message;
        } else if (*k) {
          key = std::move(**k);
        }
      }
    }
    if (!error.empty()) {
      log()->warn("object fetch: {} at {}: {}", c.blob_hash, c.object_key, error);
      record_failed_fetch(c.blob_hash);
      continue;
    }
    if (!key) {
      bool first = false;
      {
        auto& s = fetch_state();
        std::lock_guard lk(s.mu);
        // insert() tells whether the epoch was new, so the message appears once per epoch however
        // many rows share it.
        first = s.missing_epochs.insert(c.epoch).second;
      }
      if (first) {
        log()->info(
            "object fetch: this device holds no content key for epoch {}, so attachment objects sealed under it cannot "
            "be opened here. Left alone. If this device is still entitled, syncing will fetch the epoch secret and "
            "they will open.",
            c.epoch);
      }
      // No back-off here, so the row is tried in the first pass after the key arrives.
      continue;
    }
    auto body = sync::wire::attachment_object::get_object(relay_url, device, user_id, c.object_key, stop);
    if (!body && stopped(stop)) break;  // the program is ending: no back-off for this row
    if (!body) {
      log()->warn("object fetch: {} at {}: {}", c.blob_hash, c.object_key, sync::wire::display_wire_error(body.error()));
      record_failed_fetch(c.blob_hash);
      continue;
    }
    auto opened = sync::envelope::decrypt_op(key->span(), *body);
    // Opening was its last use, so this copy of the key does not live on through the hashing and
    // writing.
    key.reset();
    if (!opened) {
      log()->warn("object fetch: {} at {}: {}", c.blob_hash, c.object_key,
                  fmt::format("decrypt object at epoch {}: {}", c.epoch, sync::envelope::display(opened.error())));
      record_failed_fetch(c.blob_hash);
      continue;
    }
    const std::vector<std::uint8_t>& plain = opened->plaintext;
    const HashedBlob blob = hash_blob(plain);
    // Opening the object shows only that it was sealed under this key. The comparison shows that
    // it holds the very file the row names.
    if (blob.hash() != c.blob_hash) {
      log()->warn("object fetch: hash mismatch for {} (relay returned {}), discarding", c.blob_hash, blob.hash());
      record_failed_fetch(c.blob_hash);
      continue;
    }
    // The file is written before the row is marked. If the program ends in between, the next pass
    // merely fetches it again, whereas the other order could leave a row claiming a file that is
    // not there.
    if (auto w = write_blob(blob_root, blob); !w) {
      log()->warn("object fetch: write {}: {}", c.blob_hash, w.error().message);
      record_failed_fetch(c.blob_hash);
      continue;
    }
    auto g = db.lock();
    if (!g) return fail(g.error());
    auto u = g->conn().execute("UPDATE attachments SET has_local = 1, size_bytes = ?1 WHERE blob_hash = ?2",
                               {static_cast<std::int64_t>(plain.size()), c.blob_hash});
    if (!u) {
      log()->warn("object fetch: update row for {}: {}", c.blob_hash, u.error().message);
      // The blob is already on disk, so no back-off is set and the next pass may fetch and mark it
      // again.
      continue;
    }
    {
      auto& s = fetch_state();
      std::lock_guard lk(s.mu);
      // Forgets earlier failures, so if the blob has to be fetched again one day, its waits start
      // from 60 s.
      s.attempts.erase(c.blob_hash);
    }
    ++count;
  }
  // One call per pass with the total, not one per file. The callback is copied out and run without
  // the mutex, so it may itself use functions that take it.
  if (count > 0) {
    std::function<void(std::int64_t)> notify;
    {
      auto& s = fetch_state();
      std::lock_guard lk(s.mu);
      notify = s.notifier;
    }
    if (notify) notify(count);
  }
  return count;
}

// Answers nothing both when sync is not set up and when loading fails; only a failure is logged. A
// caller can take an empty answer as a reason to skip the passes.
std::optional<ObjectPassContext> load_object_context(db::DbHandle& db) {
  auto g = db.lock();
  if (!g) {
    log()->warn("attachment objects: db mutex poisoned: {}", g.error().message);
    return std::nullopt;
  }
  auto gate = load_sync_gate(g->conn());
  if (!gate) {
    log()->warn("attachment objects: config load failed: {}", gate.error().message);
    return std::nullopt;
  }
  // The last line dereferences relay_url and user_id unchecked, so it relies on ready() being true
  // only when both are present.
  if (!gate->ready()) return std::nullopt;
  auto device = sync::keys::load_device_keys(g->conn());
  if (!device) {
    log()->warn("attachment objects: device keys load failed: {}", device.error().message);
    return std::nullopt;
  }
  if (!*device) return std::nullopt;
  auto user = sync::keys::load_user_keys(g->conn());
  if (!user) {
    log()->warn("attachment objects: user keys load failed: {}", user.error().message);
    return std::nullopt;
  }
  if (!*user) return std::nullopt;
  return ObjectPassContext{*gate->relay_url, *gate->user_id, std::move(**device), std::move(**user)};
}

void install_fetched_notifier(std::function<void(std::int64_t)> callback) {
  auto& s = fetch_state();
  std::lock_guard lk(s.mu);
  // The first real callback stays; an empty one leaves the place open.
  if (!s.notifier) s.notifier = std::move(callback);
}

// Clears the back-off and the once-only log marks, but leaves an installed notifier in place.
void reset_fetch_state_for_tests() {
  auto& s = fetch_state();
  std::lock_guard lk(s.mu);
  s.attempts.clear();
  s.missing_epochs.clear();
  s.unfetchable_reported = false;
}

}  // namespace velbrin::attachments::backfill
