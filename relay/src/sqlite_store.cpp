// The embedded store: one SQLite database in WAL mode, one connection behind a mutex, and the
// content as files named by their hash (content_files.h). Each Store operation is one
// transaction, so a refused or failed call leaves every table as it was. An upload's file is
// renamed into place before the transaction that records its entry or object; a crash between
// the two leaves a file nothing names, which the next upload of the same content replaces.
#include <fstream>
#include <mutex>

#include <spdlog/spdlog.h>

#include "db/sqlite.h"
#include "relay/src/content_files.h"
#include "relay/src/store.h"
#include "sync/primitives/uuid.h"

namespace velbrin::relay {
namespace {

// IF NOT EXISTS lets this batch run each time the store opens. It leaves a table that already
// exists as it is, so a column added here reaches new databases only. No foreign keys are
// declared: the rows of one account are tied together by user_id alone, and SQLite will not
// cascade a delete from users to the other tables.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS users(
  id TEXT PRIMARY KEY, user_sign_pub TEXT NOT NULL UNIQUE, user_kex_pub TEXT NOT NULL,
  created_at INTEGER NOT NULL, current_epoch INTEGER NOT NULL DEFAULT 0,
  email TEXT, email_verified INTEGER NOT NULL DEFAULT 0, password_hash TEXT, email_token_hash TEXT);
CREATE TABLE IF NOT EXISTS counters(user_id TEXT PRIMARY KEY, next_seq INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS devices(
  id TEXT PRIMARY KEY, user_id TEXT NOT NULL, label TEXT, created_at INTEGER NOT NULL, revoked_at INTEGER,
  device_sign_pub TEXT NOT NULL, device_kex_pub TEXT);
CREATE INDEX IF NOT EXISTS devices_user ON devices(user_id);
CREATE TABLE IF NOT EXISTS nonces(device_id TEXT NOT NULL, nonce TEXT NOT NULL, expires_at INTEGER NOT NULL,
  PRIMARY KEY(device_id, nonce));
CREATE INDEX IF NOT EXISTS nonces_expiry ON nonces(expires_at);
CREATE TABLE IF NOT EXISTS entries(
  user_id TEXT NOT NULL, user_seq INTEGER NOT NULL, blob_hash TEXT NOT NULL, blob_size INTEGER NOT NULL,
  doc_id_ct TEXT NOT NULL, op_kind TEXT NOT NULL, stream_id INTEGER NOT NULL, device_id TEXT NOT NULL,
  created_at INTEGER NOT NULL, epoch INTEGER NOT NULL,
  PRIMARY KEY(user_id, user_seq), UNIQUE(user_id, blob_hash));
CREATE INDEX IF NOT EXISTS entries_stream ON entries(user_id, stream_id, user_seq);
CREATE TABLE IF NOT EXISTS pending(
  user_id TEXT NOT NULL, blob_hash TEXT NOT NULL, blob_size INTEGER NOT NULL, doc_id_ct TEXT NOT NULL,
  op_kind TEXT NOT NULL, stream_id INTEGER NOT NULL, epoch INTEGER NOT NULL, created_at INTEGER NOT NULL,
  PRIMARY KEY(user_id, blob_hash));
CREATE TABLE IF NOT EXISTS objects(user_id TEXT NOT NULL, object_key TEXT NOT NULL, size INTEGER NOT NULL,
  PRIMARY KEY(user_id, object_key));
CREATE TABLE IF NOT EXISTS epochs(user_id TEXT NOT NULL, epoch INTEGER NOT NULL, created_at INTEGER NOT NULL,
  PRIMARY KEY(user_id, epoch));
CREATE TABLE IF NOT EXISTS wrapped_keys(user_id TEXT NOT NULL, epoch INTEGER NOT NULL, recipient_id TEXT NOT NULL,
  wrapped_es TEXT NOT NULL, PRIMARY KEY(user_id, epoch, recipient_id));
CREATE TABLE IF NOT EXISTS attestations(user_id TEXT NOT NULL, epoch INTEGER NOT NULL, device_id TEXT NOT NULL,
  authorized_sig TEXT NOT NULL, PRIMARY KEY(user_id, epoch, device_id));
CREATE TABLE IF NOT EXISTS recovery_keys(user_id TEXT PRIMARY KEY, recovery_kex_pub TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS pair_sessions(
  token TEXT PRIMARY KEY, user_id TEXT NOT NULL, expires_at INTEGER NOT NULL, ephemeral_pub TEXT, mac TEXT,
  wrapped TEXT, status TEXT NOT NULL, device_id TEXT);
CREATE TABLE IF NOT EXISTS tokens(token_hash TEXT PRIMARY KEY, user_id TEXT NOT NULL, expires_at INTEGER NOT NULL,
  used INTEGER NOT NULL DEFAULT 0);
)sql";

// Database failures become a 500 that carries the database's own message. Refusals the caller can
// act on, such as 404 or 409, are built with refuse() where the rule is checked.
Refusal internal(const Error& e) { return Refusal{500, "internal", e.message, std::nullopt}; }

// Reads columns by name, so it works with SELECT * whatever the column order. A column renamed in
// the schema has to be renamed here too.
Result<DeviceRow> read_device(const db::Row& r) {
  DeviceRow d;
  auto id = r.text("id");
  auto user = r.text("user_id");
  auto label = r.opt_text("label");
  auto created = r.integer("created_at");
  auto revoked = r.opt_integer("revoked_at");
  auto sign = r.text("device_sign_pub");
  auto kex = r.opt_text("device_kex_pub");
  // For the optional columns the test is about the read, not the value: a NULL label reads as a
  // successful empty optional and passes, while a column that cannot be read fails the whole row.
  // An empty revoked_at in the result therefore means the device is still active.
  if (!id || !user || !label || !created || !revoked || !sign || !kex) return fail("unreadable device row");
  d.id = *id;
  d.user_id = *user;
  d.label = *label;
  d.created_at = *created;
  d.revoked_at = *revoked;
  d.device_sign_pub = *sign;
  d.device_kex_pub = *kex;
  return d;
}

// Takes just the four columns that UserRow is built from. The email columns of the same table go
// through email_status and set_email instead.
Result<UserRow> read_user(const db::Row& r) {
  auto id = r.text("id");
  auto sp = r.text("user_sign_pub");
  auto kp = r.text("user_kex_pub");
  auto ep = r.integer("current_epoch");
  if (!id || !sp || !kp || !ep) return fail("unreadable user row");
  return UserRow{*id, *sp, *kp, *ep};
}

// A session fills up over several calls, so ephemeral_pub, mac, wrapped and device_id are NULL at
// first and are read as optionals. Token, user, expiry and status are set by the first insert and
// must be present.
Result<PairSession> read_session(const db::Row& r) {
  PairSession s;
  auto token = r.text("token");
  auto user = r.text("user_id");
  auto exp = r.integer("expires_at");
  auto eph = r.opt_text("ephemeral_pub");
  auto mac = r.opt_text("mac");
  auto wrapped = r.opt_text("wrapped");
  auto status = r.text("status");
  auto dev = r.opt_text("device_id");
  if (!token || !user || !exp || !eph || !mac || !wrapped || !status || !dev) return fail("unreadable session row");
  s.token = *token;
  s.user_id = *user;
  s.expires_at = *exp;
  s.ephemeral_pub = *eph;
  s.mac = *mac;
  s.wrapped = *wrapped;
  s.status = *status;
  s.device_id = *dev;
  return s;
}

// Outcome of a whole transaction: the body's refusal rolls everything back.
template <typename T, typename F>
Outcome<T> in_transaction(const db::Connection& c, F&& body) {
  // BEGIN IMMEDIATE takes SQLite's write lock at the start, so what the body reads cannot be
  // changed by another connection before it writes. SQLite does not nest transactions, so a body
  // must not call a Store method that opens its own. The caller holds the store's mutex.
  if (auto b = c.execute_batch("BEGIN IMMEDIATE"); !b) return std::unexpected(internal(b.error()));
  Outcome<T> out = body();
  if (out) {
    // A failed COMMIT can leave the transaction open, and the next BEGIN on this one connection
    // would then fail. The ROLLBACK closes it, and the caller gets the commit error instead of the
    // body's result.
    if (auto e = c.execute_batch("COMMIT"); !e) {
      (void)c.execute_batch("ROLLBACK");
      return std::unexpected(internal(e.error()));
    }
  } else {
    (void)c.execute_batch("ROLLBACK");
  }
  return out;
}

// Drops the row count, so a statement that matched nothing still counts as success. Methods that
// must know whether a row changed look at the count themselves, as revoke_device does.
Outcome<void> done(const Result<std::int64_t>& r) {
  if (!r) return std::unexpected(internal(r.error()));
  return {};
}

// Turns a database Result into an Outcome, mapping its error to a 500. A query that found no row
// is an error here too, so use it only where a row is certain or a list may be empty; optional_row
// handles a row that may be absent.
template <typename T>
Outcome<T> lift(Result<T> r) {
  if (!r) return std::unexpected(internal(r.error()));
  // There is no value to move out of a Result<void>, so that case has to be split off at compile
  // time for the template to build.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// An upload going into its temporary file beside the final name.
class StagedFileContent final : public StagedContent {
 public:
  // Owns the temporary file from here on. The member is public because commit_file has to reach
  // the StagedFile behind the StagedContent interface.
  explicit StagedFileContent(StagedFile f) : file(std::move(f)) {}
  Outcome<void> append(std::string_view bytes) override {
    // The details go to the log and the client gets a fixed text, so file system messages stay out
    // of the response.
    if (auto w = file.append(bytes); !w) {
      spdlog::error("relay: upload write failed: {}", w.error().message);
      return refuse(500, "internal", "could not store the upload");
    }
    return {};
  }
  StagedFile file;
};

// Puts a staged upload under its final name.
Outcome<void> commit_file(StagedContent& staged, const char* what) {
  // Store methods receive the upload as the abstract StagedContent, but only the file type made by
  // stage() has something to rename. Content of another type gives a null pointer and is refused
  // before anything is touched.
  auto* f = dynamic_cast<StagedFileContent*>(&staged);
  if (!f) return refuse(500, "internal", "the upload was not staged by this store");
  // The caller must have appended the last byte by now. The database row is written after this
  // succeeds, so a reader that finds the row can expect the file under its final name.
  if (auto w = f->file.commit(); !w) {
    spdlog::error("relay: {} write failed: {}", what, w.error().message);
    return refuse(500, "internal", std::string("could not store the ") + what);
  }
  return {};
}

// Hands out the content piece by piece, so a large file does not have to fit in memory. It owns
// its open stream and uses neither the database nor the store's mutex, so a slow download does not
// hold up other calls.
class FileReader final : public ContentReader {
 public:
  FileReader(std::ifstream in, std::int64_t size) : in_(std::move(in)), size_(size) {}
  std::int64_t size() const override { return size_; }
  Outcome<std::string> next() override {
    std::string piece(kContentPieceBytes, '\0');
    in_.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    // Only bad() counts as a failure. The last read normally comes up short and sets the eof and
    // fail flags, which is the ordinary end of the file.
    if (in_.bad()) return refuse(500, "internal", "could not read the stored content");
    // Cuts the buffer to what was really read. A file of two and a half pieces gives two full
    // strings, one half-filled one and then empty strings, so an empty piece marks the end.
    piece.resize(static_cast<std::size_t>(in_.gcount()));
    return piece;
  }

 private:
  std::ifstream in_;
  std::int64_t size_;
};

class SqliteStore final : public Store {
 public:
  SqliteStore(db::Connection c, const std::filesystem::path& data_dir)
      : c_(std::move(c)), data_dir_(data_dir), blobs_(data_dir / "blobs"), objects_(data_dir / "objects") {}

  Outcome<std::optional<UserRow>> find_user(const std::string& user_id) override {
    std::lock_guard lock(mu_);
    return optional_row<UserRow>("SELECT * FROM users WHERE id = ?1", {user_id}, read_user);
  }
  Outcome<std::optional<UserRow>> find_user_by_sign_pub(const std::string& pub) override {
    std::lock_guard lock(mu_);
    return optional_row<UserRow>("SELECT * FROM users WHERE user_sign_pub = ?1", {pub}, read_user);
  }
  Outcome<std::int64_t> user_count() override {
    std::lock_guard lock(mu_);
    return lift(c_.query_row("SELECT count(*) FROM users", {}, [](const db::Row& r) { return r.integer(0); }));
  }
  // Creates the user, its sequence counter and its first device in one transaction, so no account
  // exists without a counter. The device row takes its owner from d.user_id, not from u.id, so the
  // caller must set both to the same value. The epoch in u is not stored; the column default of 0
  // applies.
  Outcome<void> create_user_with_device(const UserRow& u, const NewDevice& d, bool sole_user) override {
    std::lock_guard lock(mu_);
    return in_transaction<void>(c_, [&]() -> Outcome<void> {
      // With sole_user the count covers the whole table, and one existing user of whatever key
      // blocks the call. Without it only users with the same signing key count. The first
      // statement has no placeholder, hence the empty parameter list.
      auto count = c_.query_row(sole_user ? "SELECT count(*) FROM users" : "SELECT count(*) FROM users WHERE user_sign_pub = ?1",
                                sole_user ? db::Params{} : db::Params{u.user_sign_pub},
                                [](const db::Row& r) { return r.integer(0); });
      if (!count) return std::unexpected(internal(count.error()));
      if (*count > 0 && sole_user)
        return refuse(409, "relay_already_claimed", "this relay already has a registered user");
      if (*count > 0) return refuse(409, "account_exists", "an account with this key exists");
      auto taken = device_taken(d.id);
      if (!taken) return std::unexpected(taken.error());
      if (*taken) return refuse(409, "device_exists", "device id already registered");
      auto ins = c_.execute(
          "INSERT INTO users(id, user_sign_pub, user_kex_pub, created_at) VALUES(?1, ?2, ?3, ?4)",
          {u.id, u.user_sign_pub, u.user_kex_pub, now()});
      if (!ins) return std::unexpected(internal(ins.error()));
      // Numbering starts at 1: next_seq is the number the next entry will get, not the last one
      // given out. commit_pending and account_state both rely on that reading.
      if (auto r = c_.execute("INSERT INTO counters(user_id, next_seq) VALUES(?1, 1)", {u.id}); !r)
        return std::unexpected(internal(r.error()));
      return insert_device(d);
    });
  }
  Outcome<void> add_device(const NewDevice& d) override {
    std::lock_guard lock(mu_);
    return in_transaction<void>(c_, [&]() -> Outcome<void> {
      // Checking first turns a repeated id into a clear 409. Left to the primary key, the insert
      // would fail and come back as a 500.
      auto taken = device_taken(d.id);
      if (!taken) return std::unexpected(taken.error());
      if (*taken) return refuse(409, "device_exists", "device id already registered");
      return insert_device(d);
    });
  }
  Outcome<std::optional<DeviceRow>> find_device(const std::string& id) override {
    std::lock_guard lock(mu_);
    return optional_row<DeviceRow>("SELECT * FROM devices WHERE id = ?1", {id}, read_device);
  }
  Outcome<std::vector<DeviceRow>> list_devices(const std::string& user_id) override {
    std::lock_guard lock(mu_);
    return lift(c_.query_map("SELECT * FROM devices WHERE user_id = ?1 ORDER BY created_at, id", {user_id},
                             read_device));
  }
  Outcome<bool> revoke_device(const std::string& user_id, const std::string& device_id) override {
    std::lock_guard lock(mu_);
    // The condition on revoked_at keeps the time of the first revocation. A second call changes
    // nothing and returns false, as does an unknown id or a device of another account.
    auto n = c_.execute("UPDATE devices SET revoked_at = ?3 WHERE id = ?1 AND user_id = ?2 AND revoked_at IS NULL",
                        {device_id, user_id, now()});
    if (!n) return std::unexpected(internal(n.error()));
    return *n > 0;
  }
  Outcome<void> set_device_kex(const std::string& device_id, const std::string& kex) override {
    std::lock_guard lock(mu_);
    // An id that matches no device is not reported: the update changes zero rows and done() treats
    // that as success.
    return done(c_.execute("UPDATE devices SET device_kex_pub = ?2 WHERE id = ?1", {device_id, kex}));
  }
  Outcome<void> delete_user(const std::string& user_id) override {
    std::lock_guard lock(mu_);
    auto out = in_transaction<void>(c_, [&]() -> Outcome<void> {
      // Nonces carry a device id but no user id, so they must go while the devices rows they are
      // found through still exist. A new table that holds account data needs its own line here.
      // Each statement takes the user id as ?1.
      for (std::string_view sql :
           {"DELETE FROM nonces WHERE device_id IN (SELECT id FROM devices WHERE user_id = ?1)",
            "DELETE FROM devices WHERE user_id = ?1", "DELETE FROM entries WHERE user_id = ?1",
            "DELETE FROM pending WHERE user_id = ?1", "DELETE FROM objects WHERE user_id = ?1",
            "DELETE FROM epochs WHERE user_id = ?1", "DELETE FROM wrapped_keys WHERE user_id = ?1",
            "DELETE FROM attestations WHERE user_id = ?1", "DELETE FROM recovery_keys WHERE user_id = ?1",
            "DELETE FROM pair_sessions WHERE user_id = ?1", "DELETE FROM tokens WHERE user_id = ?1",
            "DELETE FROM counters WHERE user_id = ?1", "DELETE FROM users WHERE id = ?1"}) {
        if (auto r = c_.execute(sql, {user_id}); !r) return std::unexpected(internal(r.error()));
      }
      return {};
    });
    // The folders go only after the commit. Were they removed first, a rollback would bring back
    // rows whose content is gone. The call also succeeds for an unknown user, since deleting no
    // rows is not an error.
    if (out) {
      blobs_.remove_user(user_id);
      objects_.remove_user(user_id);
    }
    return out;
  }

  Outcome<bool> record_nonce(const std::string& device_id, const std::string& nonce, std::int64_t expires_at,
                             std::int64_t now_ms) override {
    std::lock_guard lock(mu_);
    // Expired rows can no longer match a request inside the window; drop them now and then.
    if (++nonce_writes_ % 256 == 0) (void)c_.execute("DELETE FROM nonces WHERE expires_at < ?1", {now_ms});
    // The primary key (device_id, nonce) does the replay check in one statement. A new pair
    // inserts one row and gives true; a repeated pair is ignored, changes zero rows and gives
    // false. The same nonce from two devices counts as two pairs. An expired row still blocks its
    // pair until a sweep deletes it.
    auto n = c_.execute("INSERT OR IGNORE INTO nonces(device_id, nonce, expires_at) VALUES(?1, ?2, ?3)",
                        {device_id, nonce, expires_at});
    if (!n) return std::unexpected(internal(n.error()));
    return *n == 1;
  }

  Outcome<void> add_token(const std::string& token_hash, const std::string& user_id, std::int64_t expires_at) override {
    std::lock_guard lock(mu_);
    return done(c_.execute("INSERT INTO tokens(token_hash, user_id, expires_at) VALUES(?1, ?2, ?3)",
                           {token_hash, user_id, expires_at}));
  }
  Outcome<std::string> take_token(const std::string& token_hash, std::int64_t now_ms) override {
    std::lock_guard lock(mu_);
    // Reading the token and marking it used share one transaction, so two requests with the same
    // token cannot both succeed: the second sees used = 1.
    return in_transaction<std::string>(c_, [&]() -> Outcome<std::string> {
      struct T {
        std::string user;
        std::int64_t exp;
        std::int64_t used;
      };
      auto row = c_.query_row("SELECT user_id, expires_at, used FROM tokens WHERE token_hash = ?1", {token_hash},
                              [](const db::Row& r) -> Result<T> {
                                auto u = r.text(0);
                                auto e = r.integer(1);
                                auto x = r.integer(2);
                                if (!u || !e || !x) return fail("unreadable token row");
                                return T{*u, *e, *x};
                              });
      if (!row && row.error().message == db::kNoRows) return refuse(404, "not_found", "unknown enrollment token");
      if (!row) return std::unexpected(internal(row.error()));
      // A used token gets the same answer as an unknown one, so the caller cannot tell the two
      // apart. This check comes before the expiry check, so a token both used and expired gives
      // 404, not 410.
      if (row->used) return refuse(404, "not_found", "unknown enrollment token");
      // A token is still good in the millisecond it expires: with exp = 5000 it is accepted at
      // now_ms = 5000 and refused at 5001.
      if (row->exp < now_ms) return refuse(410, "expired", "enrollment token expired");
      if (auto r = c_.execute("UPDATE tokens SET used = 1 WHERE token_hash = ?1", {token_hash}); !r)
        return std::unexpected(internal(r.error()));
      return row->user;
    });
  }
  // Undoes take_token, so the same token can be taken again. The expiry is left alone, so it gains
  // no extra time.
  Outcome<void> put_back_token(const std::string& token_hash) override {
    std::lock_guard lock(mu_);
    return done(c_.execute("UPDATE tokens SET used = 0 WHERE token_hash = ?1", {token_hash}));
  }

  Outcome<OfferResult> offer_entries(const std::string& user_id, const std::string& /*device_id*/,
                                     const std::vector<OfferedEntry>& entries, std::int64_t now_ms) override {
    std::lock_guard lock(mu_);
    return in_transaction<OfferResult>(c_, [&]() -> Outcome<OfferResult> {
      auto epoch = c_.query_row("SELECT current_epoch FROM users WHERE id = ?1", {user_id},
                                [](const db::Row& r) { return r.integer(0); });
      if (!epoch) return std::unexpected(internal(epoch.error()));
      OfferResult out;
      // Epochs are checked for the whole batch before the first write. With a current epoch of 2,
      // entries of epoch 0, 1 or 2 pass, and a single entry of epoch 3 refuses the batch. An empty
      // batch gives an empty result.
      for (const auto& e : entries) {
        if (e.epoch < 0 || e.epoch > *epoch) return refuse(409, "unknown_epoch", "entry epoch is not known to the relay");
      }
      for (const auto& e : entries) {
        auto seq = seq_of(user_id, e.blob_hash);
        if (!seq) return std::unexpected(seq.error());
        // The outer star opens the Outcome and the inner optional tells whether the entry exists.
        // A blob already recorded is acknowledged with its old number, so offering it again after
        // a lost reply causes no second upload.
        if (*seq) {
          out.ack.emplace_back(e.blob_hash, **seq);
          continue;
        }
        // A pending row is replaced by the newest offer: the blob is checked against it on upload.
        auto r = c_.execute(
            "INSERT OR REPLACE INTO pending(user_id, blob_hash, blob_size, doc_id_ct, op_kind, stream_id, epoch, "
            "created_at) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
            {user_id, e.blob_hash, e.blob_size, e.doc_id_ct, e.op_kind, e.stream_id, e.epoch, now_ms});
        if (!r) return std::unexpected(internal(r.error()));
        out.need_upload.push_back(e.blob_hash);
      }
      return out;
    });
  }
  Outcome<std::optional<OfferedEntry>> find_pending(const std::string& user_id, const std::string& hash) override {
    std::lock_guard lock(mu_);
    return optional_row<OfferedEntry>(
        "SELECT blob_hash, blob_size, doc_id_ct, op_kind, stream_id, epoch FROM pending WHERE user_id = ?1 AND "
        "blob_hash = ?2",
        {user_id, hash}, [](const db::Row& r) -> Result<OfferedEntry> {
          auto h = r.text(0);
          auto s = r.integer(1);
          auto d = r.text(2);
          auto k = r.text(3);
          auto st = r.integer(4);
          auto ep = r.integer(5);
          if (!h || !s || !d || !k || !st || !ep) return fail("unreadable pending row");
          // The database integer is 64 bits wide and stream_id is 32. The value was written from
          // an OfferedEntry, so it fits.
          return OfferedEntry{*h, *s, *d, *k, static_cast<std::int32_t>(*st), *ep};
        });
  }
  Outcome<std::int64_t> commit_pending(const std::string& user_id, const std::string& hash,
                                       const std::string& device_id, std::int64_t now_ms,
                                       StagedContent& blob) override {
    // The file is flushed and renamed without holding the database: only its entry needs it.
    Outcome<std::optional<std::int64_t>> already;
    {
      std::lock_guard lock(mu_);
      // This first look only decides whether the file has to be moved into place. The lock is
      // released again before the disk work, so its answer may be out of date by the time the
      // transaction starts.
      already = seq_of(user_id, hash);
    }
    if (!already) return std::unexpected(already.error());
    if (!*already) {
      if (auto w = commit_file(blob, "blob"); !w) return std::unexpected(w.error());
    }
    std::lock_guard lock(mu_);
    return in_transaction<std::int64_t>(c_, [&]() -> Outcome<std::int64_t> {
      // Asked again under the lock, because another upload of the same blob may have been recorded
      // while the file was being renamed. That upload's number is returned and the leftover offer
      // is dropped, so both callers see the same number and the counter does not move.
      auto existing = seq_of(user_id, hash);
      if (!existing) return std::unexpected(existing.error());
      if (*existing) {
        (void)c_.execute("DELETE FROM pending WHERE user_id = ?1 AND blob_hash = ?2", {user_id, hash});
        return **existing;
      }
      // RETURNING sees the row after the update, so one is subtracted to get the number just
      // claimed. On a new account next_seq goes from 1 to 2 and the entry gets 1; the next one
      // gets 2.
      auto seq = c_.query_row("UPDATE counters SET next_seq = next_seq + 1 WHERE user_id = ?1 RETURNING next_seq - 1",
                              {user_id}, [](const db::Row& r) { return r.integer(0); });
      if (!seq) return std::unexpected(internal(seq.error()));
      // Copies size, document id, kind, stream and epoch from the pending row, so the entry
      // records what was offered. Only the number, the uploading device and the time come from
      // this call.
      auto ins = c_.execute(
          "INSERT INTO entries(user_id, user_seq, blob_hash, blob_size, doc_id_ct, op_kind, stream_id, device_id, "
          "created_at, epoch) SELECT user_id, ?3, blob_hash, blob_size, doc_id_ct, op_kind, stream_id, ?4, ?5, epoch "
          "FROM pending WHERE user_id = ?1 AND blob_hash = ?2",
          {user_id, hash, *seq, device_id, now_ms});
      if (!ins) return std::unexpected(internal(ins.error()));
      // No pending row means the SELECT gave nothing to insert. The refusal rolls back the counter
      // update as well, so a failed upload leaves no gap in the numbering.
      if (*ins != 1) return refuse(404, "not_found", "no pending entry for this blob");
      if (auto d = c_.execute("DELETE FROM pending WHERE user_id = ?1 AND blob_hash = ?2", {user_id, hash}); !d)
        return std::unexpected(internal(d.error()));
      return *seq;
    });
  }
  Outcome<std::optional<std::int64_t>> entry_seq(const std::string& user_id, const std::string& hash) override {
    std::lock_guard lock(mu_);
    return seq_of(user_id, hash);
  }
  Outcome<std::pair<std::vector<sync::wire::RemoteOp>, bool>> list_entries(const std::string& user_id, std::int64_t since,
                                                               std::int64_t limit,
                                                               std::optional<std::int32_t> stream) override {
    std::lock_guard lock(mu_);
    // Shared by both queries below. They select the same columns, so the lambda can read them by
    // name either way.
    auto read = [](const db::Row& r) -> Result<sync::wire::RemoteOp> {
      auto seq = r.integer("user_seq");
      auto h = r.text("blob_hash");
      auto s = r.integer("blob_size");
      auto d = r.text("doc_id_ct");
      auto k = r.text("op_kind");
      auto st = r.integer("stream_id");
      auto dev = r.text("device_id");
      auto ca = r.integer("created_at");
      auto ep = r.integer("epoch");
      if (!seq || !h || !s || !d || !k || !st || !dev || !ca || !ep) return fail("unreadable entry row");
      return sync::wire::RemoteOp{*seq, *h, *s, *d, *k, static_cast<std::int32_t>(*st), *dev, *ca, *ep};
    };
    Result<std::vector<sync::wire::RemoteOp>> rows =
        stream ? c_.query_map("SELECT * FROM entries WHERE user_id = ?1 AND stream_id = ?4 AND user_seq > ?2 "
                              "ORDER BY user_seq LIMIT ?3",
                              {user_id, since, limit + 1, *stream}, read)
               : c_.query_map("SELECT * FROM entries WHERE user_id = ?1 AND user_seq > ?2 ORDER BY user_seq LIMIT ?3",
                              {user_id, since, limit + 1}, read);
    if (!rows) return std::unexpected(internal(rows.error()));
    // With a limit of 100 the query asks for 101 rows. If 101 come back, the last is dropped and
    // more is true; with 100 or fewer, more is false and nothing is dropped.
    bool more = static_cast<std::int64_t>(rows->size()) > limit;
    if (more) rows->pop_back();
    return std::pair{std::move(*rows), more};
  }

  Outcome<std::optional<std::int64_t>> object_size(const std::string& user_id, const std::string& key) override {
    std::lock_guard lock(mu_);
    return optional_row<std::int64_t>("SELECT size FROM objects WHERE user_id = ?1 AND object_key = ?2", {user_id, key},
                                      [](const db::Row& r) { return r.integer(0); });
  }
  Outcome<void> put_object(const std::string& user_id, const std::string& key, std::int64_t size,
                           StagedContent& bytes) override {
    // The rename happens before the lock is taken, so flushing a large object does not block other
    // calls. OR REPLACE then lets a second upload under the same key take over the row with the
    // new size.
    if (auto w = commit_file(bytes, "object"); !w) return std::unexpected(w.error());
    std::lock_guard lock(mu_);
    return done(c_.execute("INSERT OR REPLACE INTO objects(user_id, object_key, size) VALUES(?1, ?2, ?3)",
                           {user_id, key, size}));
  }
  Outcome<std::optional<std::int64_t>> delete_object(const std::string& user_id, const std::string& key) override {
    std::lock_guard lock(mu_);
    // RETURNING gives the old size and the delete in one statement, so the caller learns how much
    // was removed. No row means an empty optional, and then the file is not touched either.
    auto size = optional_row<std::int64_t>("DELETE FROM objects WHERE user_id = ?1 AND object_key = ?2 RETURNING size",
                                           {user_id, key}, [](const db::Row& r) { return r.integer(0); });
    if (size && *size) objects_.remove(user_id, key);
    return size;
  }

  Outcome<std::unique_ptr<StagedContent>> stage(ContentKind kind, const std::string& user_id,
                                                const std::string& name) override {
    // Opens a temporary file only and leaves the database alone, so it needs no lock. The content
    // becomes readable once commit_pending or put_object has renamed the file and written its row.
    auto f = (kind == ContentKind::Blob ? blobs_ : objects_).stage(user_id, name);
    if (!f) {
      spdlog::error("relay: upload file could not be opened: {}", f.error().message);
      return refuse(500, "internal", "could not store the upload");
    }
    return std::unique_ptr<StagedContent>(std::make_unique<StagedFileContent>(std::move(*f)));
  }
  Outcome<std::optional<std::unique_ptr<ContentReader>>> read(ContentKind kind, const std::string& user_id,
                                                              const std::string& name) override {
    using Found = std::optional<std::unique_ptr<ContentReader>>;
    {
      std::lock_guard lock(mu_);
      // The row decides whether content exists, not the file. A file left without a row, or one
      // renamed but not yet recorded, is reported as not found. Only the presence of a value
      // matters here: for a blob it is the sequence number, for an object the size.
      auto known = kind == ContentKind::Blob ? seq_of(user_id, name)
                                             : optional_row<std::int64_t>(
                                                   "SELECT size FROM objects WHERE user_id = ?1 AND object_key = ?2",
                                                   {user_id, name}, [](const db::Row& r) { return r.integer(0); });
      if (!known) return std::unexpected(known.error());
      if (!*known) return Found{};
    }
    auto path = (kind == ContentKind::Blob ? blobs_ : objects_).path_of(user_id, name);
    // Opening at the end makes tellg() give the file size; the seek to 0 then readies the stream
    // for reading. The size comes from the file itself, not from the table.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    // The lock has been released, so a delete may have removed the file since the lookup. That
    // counts as not found rather than as an error.
    if (!in) return Found{};
    auto size = static_cast<std::int64_t>(in.tellg());
    in.seekg(0);
    if (size < 0 || !in) return refuse(500, "internal", "could not read the stored content");
    return Found(std::make_unique<FileReader>(std::move(in), size));
  }
  Outcome<std::int64_t> used_bytes(const std::string& user_id) override {
    std::lock_guard lock(mu_);
    // sum() over no rows is NULL, and NULL plus a number is NULL, so coalesce turns each empty
    // side into 0. Entries of 300 bytes and no objects give 300. Pending offers do not count until
    // their blob is committed.
    return lift(c_.query_row(
        "SELECT (SELECT coalesce(sum(blob_size), 0) FROM entries WHERE user_id = ?1) + "
        "(SELECT coalesce(sum(size), 0) FROM objects WHERE user_id = ?1)",
        {user_id}, [](const db::Row& r) { return r.integer(0); }));
  }

  Outcome<std::int64_t> publish_epoch(const std::string& user_id, std::int64_t epoch,
                                      const std::vector<WrappedKeyIn>& keys,
                                      const std::vector<AttestationIn>& attestations, std::int64_t now_ms) override {
    std::lock_guard lock(mu_);
    return in_transaction<std::int64_t>(c_, [&]() -> Outcome<std::int64_t> {
      auto current = c_.query_row("SELECT current_epoch FROM users WHERE id = ?1", {user_id},
                                  [](const db::Row& r) { return r.integer(0); });
      if (!current) return std::unexpected(internal(current.error()));
      // Only the next number is accepted, so two devices can never both open the same epoch.
      if (epoch != *current + 1)
        return refuse(409, "epoch_conflict", "epoch must be current_epoch + 1 (" + std::to_string(*current + 1) + ")");
      // The keys are checked before the first insert. "recovery" is a reserved recipient that
      // stands for no device, so it skips the lookup; another recipient must be an unrevoked
      // device of this same account.
      for (const auto& k : keys) {
        if (k.recipient_id == "recovery") continue;
        auto active = c_.query_row("SELECT count(*) FROM devices WHERE id = ?1 AND user_id = ?2 AND revoked_at IS NULL",
                                   {k.recipient_id, user_id}, [](const db::Row& r) { return r.integer(0); });
        if (!active) return std::unexpected(internal(active.error()));
        if (*active == 0) return refuse(400, "bad_request", "recipient is not an active device of the account");
      }
      auto run = [&](std::string_view sql, const db::Params& p) -> Outcome<void> {
        if (auto r = c_.execute(sql, p); !r) {
          // SQLite names the kind of constraint in its message, and a repeated primary key is
          // reported as UNIQUE. The same recipient listed twice therefore gives a 400 and not a
          // 500, and the rollback removes the rows inserted before it.
          if (r.error().message.find("UNIQUE") != std::string::npos)
            return refuse(400, "bad_request", "repeated recipient or attestation");
          return std::unexpected(internal(r.error()));
        }
        return {};
      };
      if (auto r = run("INSERT INTO epochs(user_id, epoch, created_at) VALUES(?1, ?2, ?3)", {user_id, epoch, now_ms}); !r)
        return std::unexpected(r.error());
      for (const auto& k : keys) {
        if (auto r = run("INSERT INTO wrapped_keys(user_id, epoch, recipient_id, wrapped_es) VALUES(?1, ?2, ?3, ?4)",
                         {user_id, epoch, k.recipient_id, k.wrapped_es});
            !r)
          return std::unexpected(r.error());
      }
      for (const auto& a : attestations) {
        if (auto r = run("INSERT INTO attestations(user_id, epoch, device_id, authorized_sig) VALUES(?1, ?2, ?3, ?4)",
                         {user_id, epoch, a.device_id, a.authorized_sig});
            !r)
          return std::unexpected(r.error());
      }
      // Moving current_epoch is what opens the new epoch to offer_entries. It shares the
      // transaction with the keys, so clients cannot see the new number without its wrapped keys.
      if (auto r = run("UPDATE users SET current_epoch = ?2 WHERE id = ?1", {user_id, epoch}); !r)
        return std::unexpected(r.error());
      return epoch;
    });
  }
  Outcome<std::vector<std::pair<std::int64_t, std::string>>> wrapped_keys_for(const std::string& user_id,
                                                                              const std::string& recipient) override {
    std::lock_guard lock(mu_);
    // Returns one key for each epoch in which this recipient was included, oldest first. A device
    // added later has no rows for earlier epochs unless they were wrapped for it, so the list can
    // have gaps or be empty.
    return lift(c_.query_map(
        "SELECT epoch, wrapped_es FROM wrapped_keys WHERE user_id = ?1 AND recipient_id = ?2 ORDER BY epoch",
        {user_id, recipient}, [](const db::Row& r) -> Result<std::pair<std::int64_t, std::string>> {
          auto e = r.integer(0);
          auto w = r.text(1);
          if (!e || !w) return fail("unreadable wrapped key row");
          return std::pair{*e, *w};
        }));
  }
  Outcome<std::optional<std::string>> recovery_key(const std::string& user_id) override {
    std::lock_guard lock(mu_);
    return optional_row<std::string>("SELECT recovery_kex_pub FROM recovery_keys WHERE user_id = ?1", {user_id},
                                     [](const db::Row& r) { return r.text(0); });
  }
  Outcome<void> set_recovery_key(const std::string& user_id, const std::string& pub) override {
    std::lock_guard lock(mu_);
    return in_transaction<void>(c_, [&]() -> Outcome<void> {
      auto cur = optional_row<std::string>("SELECT recovery_kex_pub FROM recovery_keys WHERE user_id = ?1", {user_id},
                                           [](const db::Row& r) { return r.text(0); });
      if (!cur) return std::unexpected(cur.error());
      // The key can be set once. Sending the same key again succeeds without a write, so a client
      // may repeat the call after a lost reply.
      if (*cur) {
        // The key follows from the phrase: a different one means a different account secret.
        if (**cur != pub) return refuse(409, "recovery_key_conflict", "a different recovery key is already published");
        return {};
      }
      return done(c_.execute("INSERT INTO recovery_keys(user_id, recovery_kex_pub) VALUES(?1, ?2)", {user_id, pub}));
    });
  }

  Outcome<void> create_pair_session(const PairSession& s) override {
    std::lock_guard lock(mu_);
    return done(c_.execute("INSERT INTO pair_sessions(token, user_id, expires_at, status) VALUES(?1, ?2, ?3, 'pending')",
                           {s.token, s.user_id, s.expires_at}));
  }
  Outcome<std::optional<PairSession>> find_pair_session(const std::string& token) override {
    std::lock_guard lock(mu_);
    return optional_row<PairSession>("SELECT * FROM pair_sessions WHERE token = ?1", {token}, read_session);
  }
  Outcome<bool> set_pair_ephemeral(const std::string& token, const std::string& pub,
                                   const std::optional<std::string>& mac) override {
    std::lock_guard lock(mu_);
    // The first caller wins: the IS NULL condition lets the key be set once, and mac is stored
    // with it in the same update. False means either that the token is unknown or that a key is
    // already there.
    auto n = c_.execute("UPDATE pair_sessions SET ephemeral_pub = ?2, mac = ?3 WHERE token = ?1 AND ephemeral_pub IS NULL",
                        {token, pub, mac});
    if (!n) return std::unexpected(internal(n.error()));
    return *n == 1;
  }
  Outcome<void> set_pair_wrapped(const std::string& token, const std::string& wrapped) override {
    std::lock_guard lock(mu_);
    return done(c_.execute("UPDATE pair_sessions SET wrapped = ?2 WHERE token = ?1", {token, wrapped}));
  }
  Outcome<void> finalize_pair(const std::string& token, const NewDevice& d) override {
    std::lock_guard lock(mu_);
    return in_transaction<void>(c_, [&]() -> Outcome<void> {
      auto taken = device_taken(d.id);
      if (!taken) return std::unexpected(taken.error());
      if (*taken) return refuse(409, "device_exists", "device id already registered");
      // The device is inserted before the session is known to be pending. That is sound only
      // inside the transaction: if the update below changes no row, the refusal removes the device
      // again.
      if (auto r = insert_device(d); !r) return r;
      auto n = c_.execute(
          "UPDATE pair_sessions SET status = 'ready', device_id = ?2 WHERE token = ?1 AND status = 'pending'",
          {token, d.id});
      if (!n) return std::unexpected(internal(n.error()));
      // Reached when the session is not pending or the token does not exist. Repeating a finished
      // call with the same device id stops earlier, at device_exists.
      if (*n != 1) return refuse(409, "pair_conflict", "pairing session already finalized");
      return {};
    });
  }

  Outcome<EmailRow> email_status(const std::string& user_id) override {
    std::lock_guard lock(mu_);
    // An account without an address gives an empty email, but an unknown user id gives a 500,
    // because lift treats a missing row as an error. Callers should pass the id of an existing
    // user.
    return lift(c_.query_row("SELECT email, email_verified FROM users WHERE id = ?1", {user_id},
                             [](const db::Row& r) -> Result<EmailRow> {
                               auto e = r.opt_text(0);
                               auto v = r.integer(1);
                               if (!e || !v) return fail("unreadable user row");
                               return EmailRow{*e, *v != 0};
                             }));
  }
  Outcome<void> set_email(const std::string& user_id, const std::string& email, const std::string& pw_hash,
                          const std::string& token_hash) override {
    std::lock_guard lock(mu_);
    // A new address starts unverified, and the new token hash overwrites the old one, so a token
    // sent for an earlier address no longer matches.
    return done(c_.execute("UPDATE users SET email = ?2, password_hash = ?3, email_verified = 0, email_token_hash = ?4 "
                           "WHERE id = ?1",
                           {user_id, email, pw_hash, token_hash}));
  }
  Outcome<bool> verify_email(const std::string& token_hash) override {
    std::lock_guard lock(mu_);
    // Clearing the hash in the same update makes the token work once: a second call matches no row
    // and returns false.
    auto n = c_.execute("UPDATE users SET email_verified = 1, email_token_hash = NULL WHERE email_token_hash = ?1",
                        {token_hash});
    if (!n) return std::unexpected(internal(n.error()));
    return *n == 1;
  }

  Outcome<void> queue_mail(const std::string& message) override {
    // The spool folder: one file per message, picked up by the operator's mailer.
    ContentFiles spool(data_dir_);
    // The random UUID gives each message its own file name, so messages do not overwrite each
    // other. The database plays no part, so the mutex is not taken.
    if (auto w = spool.write("mail", sync::primitives::Uuid::random_v4().to_string() + ".eml", message); !w) {
      spdlog::error("relay: mail spool write failed: {}", w.error().message);
      return refuse(502, "mail_failed", "could not queue the mail");
    }
    return {};
  }

  bool available() override { return true; }

  Outcome<std::optional<AccountState>> account_state(const std::string& user_id) override {
    std::lock_guard lock(mu_);
    // The last number given out is next_seq - 1, which is 0 for an account without entries. The
    // counter row is created and deleted together with its user, so a missing row means there is
    // no such account.
    auto seq = optional_row<std::int64_t>("SELECT next_seq - 1 FROM counters WHERE user_id = ?1", {user_id},
                                          [](const db::Row& r) { return r.integer(0); });
    if (!seq) return std::unexpected(seq.error());
    if (!*seq) return std::optional<AccountState>{};
    auto revoked = c_.query_map("SELECT id FROM devices WHERE user_id = ?1 AND revoked_at IS NOT NULL", {user_id},
                                [](const db::Row& r) { return r.text(0); });
    if (!revoked) return std::unexpected(internal(revoked.error()));
    return std::optional<AccountState>(AccountState{**seq, std::move(*revoked)});
  }

  // Must succeed before the store is handed to callers, and open_sqlite_store sees to that. It
  // takes no lock because no other thread can have the store yet.
  Result<void> init() {
    // With WAL, synchronous=NORMAL keeps the database consistent after a power loss, though the
    // latest commits may be lost. The busy timeout makes a statement wait up to 5 seconds for a
    // lock held by another connection before it fails.
    if (auto r = c_.execute_batch("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA busy_timeout=5000;"); !r)
      return r;
    return c_.execute_batch(kSchema);
  }

 private:
  // Milliseconds since the Unix epoch by the system clock, used for the created and revoked times
  // of users and devices. Methods that take now_ms use the caller's clock value instead.
  static std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  // Separates a missing row from a real failure, which query_row reports alike as errors: kNoRows
  // becomes an empty optional inside a successful Outcome, anything else a 500. A caller has to
  // test twice, first the Outcome and then the optional. Like the helpers below, it expects mu_ to
  // be held.
  template <typename T, typename F>
  Outcome<std::optional<T>> optional_row(std::string_view sql, const db::Params& p, F&& fn) {
    auto r = c_.query_row(sql, p, std::forward<F>(fn));
    if (!r) {
      if (r.error().message == db::kNoRows) return std::optional<T>{};
      return std::unexpected(internal(r.error()));
    }
    return std::optional<T>(std::move(*r));
  }

  // Finds the number of a recorded entry, at most one because of UNIQUE(user_id, blob_hash). A
  // blob that has only been offered gives an empty optional.
  Outcome<std::optional<std::int64_t>> seq_of(const std::string& user_id, const std::string& hash) {
    return optional_row<std::int64_t>("SELECT user_seq FROM entries WHERE user_id = ?1 AND blob_hash = ?2",
                                      {user_id, hash}, [](const db::Row& r) { return r.integer(0); });
  }
  Outcome<bool> device_taken(const std::string& id) {
    // Looks across accounts and counts revoked devices too, so an id stays taken after a
    // revocation. It becomes free again only when its account is deleted.
    auto n = c_.query_row("SELECT count(*) FROM devices WHERE id = ?1", {id}, [](const db::Row& r) { return r.integer(0); });
    if (!n) return std::unexpected(internal(n.error()));
    return *n > 0;
  }
  Outcome<void> insert_device(const NewDevice& d) {
    // Leaves revoked_at out, so the new device starts active. It opens no transaction of its own,
    // so the caller must have one open for the device_taken check to still hold here.
    auto r = c_.execute(
        "INSERT INTO devices(id, user_id, label, created_at, device_sign_pub, device_kex_pub) VALUES(?1, ?2, ?3, ?4, ?5, ?6)",
        {d.id, d.user_id, d.label, now(), d.device_sign_pub, d.device_kex_pub});
    if (!r) return std::unexpected(internal(r.error()));
    return {};
  }

  // Guards the connection and the nonce counter. std::mutex is not recursive, so the private
  // helpers do not lock, and a public method that locks must not call another one that does. File
  // work is mostly kept outside it.
  std::mutex mu_;
  db::Connection c_;
  std::filesystem::path data_dir_;
  ContentFiles blobs_;
  ContentFiles objects_;
  // Counts record_nonce calls since the store was opened; each 256th triggers the sweep of expired
  // rows. It is not saved, so a restart begins again at 0.
  std::uint64_t nonce_writes_ = 0;
};

}  // namespace

Result<std::unique_ptr<Store>> open_sqlite_store(const std::filesystem::path& data_dir) {
  std::error_code ec;
  // SQLite creates the database file but not its folder, so the directory has to exist before the
  // connection is opened. An existing directory is not an error.
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return fail("cannot create " + data_dir.string() + ": " + ec.message());
  // Sets the folder's mode to read, write and search for the owner alone, replacing what it had
  // before.
  std::filesystem::permissions(data_dir, std::filesystem::perms::owner_all, ec);
  auto c = db::Connection::open((data_dir / "relay.sqlite3").string(), db::OpenMode::ReadWriteCreate);
  if (!c) return fail(c.error());
  // Kept as the concrete type for now because init() is not part of the Store interface. If init()
  // fails, the store is destroyed on return and takes its connection with it.
  auto store = std::make_unique<SqliteStore>(std::move(*c), data_dir);
  if (auto r = store->init(); !r) return fail("relay store: " + r.error().message);
  // A temporary upload file is left only by a run that ended mid-write: it is never a finished
  // file, and no request of this run can be writing it yet.
  std::size_t partials = 0;
  for (const char* kind : {"blobs", "objects"}) partials += ContentFiles(data_dir / kind).remove_partials();
  if (partials > 0) spdlog::info("relay: removed {} unfinished upload file(s)", partials);
  return std::unique_ptr<Store>(std::move(store));
}

}  // namespace velbrin::relay
