/*
 * Turns a database URL into libpq settings, opens connections from them, runs statements and lends
 * the connections out through a bounded pool. Pool::acquire hands out a Lease; Connection::query
 * prepares a text on first use, executes it and returns Rows that own libpq's result; the Lease's
 * destructor gives the connection back. Errors travel as Failure values, and one with its
 * connection flag set also marks the Connection broken, after which it refuses work and the pool
 * drops it. Threads share the pool's lists and counters under one mutex, while a Connection has no
 * lock and serves one thread at a time.
 */
#include "relay/src/pg_connection.h"

#include <poll.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include <libpq-fe.h>

namespace velbrin::relay::pg {

namespace {

// How long after a failed connect Pool::acquire answers with that same failure before it tries
// again.
constexpr auto kConnectPause = std::chrono::milliseconds(500);
// Bounds the wait for a connection to come free, not the connect itself, which connect_timeout
// limits.
constexpr auto kAcquireWait = std::chrono::seconds(10);

// What the relay sets when the URL does not: its name in pg_stat_activity, and bounds on how long
// a connect or an unanswered write may take before the database counts as away.
const std::pair<const char*, const char*> kDefaults[] = {
    {"application_name", "velbrin_relay"},
    {"connect_timeout", "5"},
    {"tcp_user_timeout", "10000"},
    {"keepalives_idle", "30"},
};

// libpq ends its messages with a newline, which would split a log line.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

Result<Target> parse_target(const std::string& url) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(url.c_str(), &err);
  if (!opts) {
    std::string why = err ? trimmed(err) : "out of memory";
    // Freed only after why has copied the text; PQfreemem accepts null.
    PQfreemem(err);
    // libpq's message names the part it could not read, never the whole text.
    return fail("the database URL does not parse: " + why);
  }
  Target t;
  std::string host, port, db, user;
  bool has_password = false;
  // Only options written in the text have a value here. PQconninfoParse does not read the
  // environment, so a PGPASSWORD that is set cannot cause a refusal.
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    if (!o->val) continue;
    std::string k = o->keyword, v = o->val;
    // The password never reaches settings; an empty one is dropped without refusing the URL.
    if (k == "password") {
      has_password = !v.empty();
      continue;
    }
    // The first non-empty of the two is used for the description; both still go into settings.
    if (k == "host" || k == "hostaddr") host = host.empty() ? v : host;
    if (k == "port") port = v;
    if (k == "dbname") db = v;
    if (k == "user") user = v;
    t.settings.emplace_back(k, v);
  }
  PQconninfoFree(opts);
  if (has_password)
    return fail("the database URL carries a password; give it in PGPASSWORD or a .pgpass file instead");
  // A default is appended only when its keyword is absent: connect_timeout=20 in the URL stays 20,
  // and without one it becomes 5.
  for (const auto& [k, v] : kDefaults)
    if (std::none_of(t.settings.begin(), t.settings.end(), [&](const auto& s) { return s.first == k; }))
      t.settings.emplace_back(k, v);
  // User app, host db1, port 5433 and dbname main give app@db1:5433/main; a dbname alone gives
  // localhost/main.
  t.description = (user.empty() ? "" : user + "@") + (host.empty() ? "localhost" : host) +
                  (port.empty() ? "" : ":" + port) + "/" + db;
  return t;
}

bool Failure::unavailable() const {
  // Decides alone when there is no SQLSTATE, as after a failed connect or a pool timeout.
  // Otherwise the code is matched below: 08006 starts with 08 and counts, 40001 does not and is
  // left to retry().
  if (connection) return true;
  // connection exceptions, shutdown in progress, cannot connect now, too many connections,
  // and a standby that refuses writes
  return sqlstate.rfind("08", 0) == 0 || sqlstate == "57P01" || sqlstate == "57P02" || sqlstate == "57P03" ||
         sqlstate == "53300" || sqlstate == "25006";
}

// Builds PostgreSQL's array literal. With each element in quotes, an empty string, a comma, a
// brace or the word NULL stays plain text; no items give {}.
std::string text_array(const std::vector<std::string>& items) {
  std::string out = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += '"';
    for (char c : items[i]) {
      // Inside the quotes only these two characters are special: b"c goes out as b\"c.
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "}";
}

// --- rows ---------------------------------------------------------------------------------------

Rows::Rows(pg_result* r) : r_(r, PQclear) {}

// A default-constructed Rows holds no result and counts as empty, so a loop bounded by size()
// never reaches the accessors.
int Rows::size() const { return r_ ? PQntuples(r_.get()) : 0; }

bool Rows::null(int row, int col) const { return PQgetisnull(r_.get(), row, col) != 0; }

// Copies by length, not up to the first zero byte, so binary values come through whole; bytes()
// relies on that. A null column reads as an empty string, which opt_text tells apart.
std::string Rows::text(int row, int col) const {
  return std::string(PQgetvalue(r_.get(), row, col), static_cast<std::size_t>(PQgetlength(r_.get(), row, col)));
}

std::optional<std::string> Rows::opt_text(int row, int col) const {
  if (null(row, col)) return std::nullopt;
  return text(row, col);
}

// The column's own format picks the decoding, so the caller need not say how the query was run.
// Null has length 0 and reads as 0 in either form; opt_integer tells it apart.
std::int64_t Rows::integer(int row, int col) const {
  const char* v = PQgetvalue(r_.get(), row, col);
  int len = PQgetlength(r_.get(), row, col);
  if (PQfformat(r_.get(), col) == 1) {
    // Binary: a big-endian two's-complement integer of the column's width.
    std::uint64_t u = 0;
    for (int i = 0; i < len; ++i) u = (u << 8) | static_cast<unsigned char>(v[i]);
    // Narrowing to the column's width restores the sign: the bytes ff ff ff fe make u 4294967294,
    // which as an int32 is -2.
    if (len == 4) return static_cast<std::int32_t>(static_cast<std::uint32_t>(u));
    if (len == 2) return static_cast<std::int16_t>(static_cast<std::uint16_t>(u));
    return static_cast<std::int64_t>(u);
  }
  std::int64_t out = 0;
  std::from_chars(v, v + len, out);
  return out;
}

std::optional<std::int64_t> Rows::opt_integer(int row, int col) const {
  if (null(row, col)) return std::nullopt;
  return integer(row, col);
}

std::string Rows::bytes(int row, int col) const { return text(row, col); }

// PQcmdTuples gives the count as text, "3" for three rows, and an empty string for commands
// without a count, which leaves 0.
std::int64_t Rows::affected() const {
  const char* n = r_ ? PQcmdTuples(r_.get()) : "";
  std::int64_t out = 0;
  std::from_chars(n, n + std::strlen(n), out);
  return out;
}

// --- connections --------------------------------------------------------------------------------

void Connection::Close::operator()(pg_conn* c) const { PQfinish(c); }

Connection::~Connection() = default;

PgResult<Connection> Connection::open(const Target& target) {
  // The arrays point into target's strings, which is enough because PQconnectdbParams returns only
  // when the attempt is over. A null ends each list.
  std::vector<const char*> keys, values;
  for (const auto& [k, v] : target.settings) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  Connection c;
  c.c_.reset(PQconnectdbParams(keys.data(), values.data(), 0));
  // Null means that no object could be allocated. A refused connect still yields one, which holds
  // the message and is closed when c goes out of scope.
  if (!c.c_) return std::unexpected(Failure{"", "out of memory", "", true});
  if (PQstatus(c.c_.get()) != CONNECTION_OK)
    return std::unexpected(Failure{"", trimmed(PQerrorMessage(c.c_.get())), "", true});
  // The server's notices ("already exists, skipping") are not the relay's output: libpq would
  // print them on stderr.
  PQsetNoticeProcessor(c.c_.get(), [](void*, const char*) {}, nullptr);
  return c;
}

// Reads r without freeing it, so callers clear r only afterwards.
Failure Connection::failure_of(pg_result* r) const {
  Failure f;
  if (r) {
    const char* st = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    const char* msg = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
    const char* con = PQresultErrorField(r, PG_DIAG_CONSTRAINT_NAME);
    f.sqlstate = st ? st : "";
    f.message = msg ? msg : trimmed(PQresultErrorMessage(r));
    f.constraint = con ? con : "";
  } else {
    f.message = trimmed(PQerrorMessage(c_.get()));
  }
  // Asked of the connection, not of the result: a unique violation, for one, leaves it at
  // CONNECTION_OK and usable.
  f.connection = PQstatus(c_.get()) != CONNECTION_OK;
  return f;
}

PgResult<Rows> Connection::query(std::string_view sql, const Params& params, bool binary_results) {
  if (!c_ || broken_) return std::unexpected(Failure{"", "the connection is closed", "", true});
  // The exact text is the key, so two statements that differ only in spacing are prepared
  // separately.
  std::string key(sql);
  auto it = prepared_.find(key);
  if (it == prepared_.end()) {
    std::string name = "s" + std::to_string(prepared_.size() + 1);
    // No parameter types are given, so the server infers them from the statement; this lets
    // numbers travel as text.
    pg_result* made = PQprepare(c_.get(), name.c_str(), key.c_str(), 0, nullptr);
    if (!made || PQresultStatus(made) != PGRES_COMMAND_OK) {
      Failure f = failure_of(made);
      if (made) PQclear(made);
      if (f.connection) broken_ = true;
      return std::unexpected(f);
    }
    PQclear(made);
    it = prepared_.emplace(key, name).first;
  }
  std::vector<const char*> values;
  std::vector<int> lengths, formats;
  // The pointers lead into params, which outlives the call. A missing value goes as a null
  // pointer, meaning SQL NULL; libpq heeds the length for binary values and reads text up to its
  // terminating zero.
  for (const auto& p : params) {
    values.push_back(p.value ? p.value->data() : nullptr);
    lengths.push_back(p.value ? static_cast<int>(p.value->size()) : 0);
    formats.push_back(p.binary ? 1 : 0);
  }
  pg_result* r = PQexecPrepared(c_.get(), it->second.c_str(), static_cast<int>(params.size()), values.data(),
                                lengths.data(), formats.data(), binary_results ? 1 : 0);
  auto status = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
  // Rows takes over r here; on the failure path below it has to be cleared by hand.
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return Rows(r);
  Failure f = failure_of(r);
  if (r) PQclear(r);
  // A statement that was never prepared (its PREPARE failed) is prepared again next time.
  if (f.sqlstate == "26000") prepared_.erase(it);
  if (f.connection) broken_ = true;
  return std::unexpected(f);
}

PgResult<void> Connection::exec(std::string_view sql) {
  if (!c_ || broken_) return std::unexpected(Failure{"", "the connection is closed", "", true});
  // PQexec accepts several statements in one string, stops at the first that fails and returns
  // only the last result.
  pg_result* r = PQexec(c_.get(), std::string(sql).c_str());
  auto status = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
    PQclear(r);
    return {};
  }
  Failure f = failure_of(r);
  if (r) PQclear(r);
  if (f.connection) broken_ = true;
  return std::unexpected(f);
}

bool Connection::usable() {
  if (!c_ || broken_ || PQstatus(c_.get()) != CONNECTION_OK) return false;
  pollfd p{PQsocket(c_.get()), POLLIN, 0};
  // A zero timeout only looks. Between statements no answer is due, so any event counts as a lost
  // connection, and broken_ keeps that verdict for later calls.
  if (::poll(&p, 1, 0) != 0) {
    broken_ = true;
    return false;
  }
  return true;
}

int Connection::backend_pid() const { return c_ ? PQbackendPID(c_.get()) : 0; }

// --- pool ---------------------------------------------------------------------------------------

Pool::Pool(Target target, int size) : target_(std::move(target)), size_(std::max(1, size)) {}

// Closes the idle connections. A Lease keeps a plain pointer to the pool, so leases must end
// before it.
Pool::~Pool() = default;

Pool::Lease::~Lease() {
  // A moved-from Lease has a null pool_ and gives nothing back, so a connection returns only once.
  if (pool_ && c_) pool_->give_back(std::move(c_));
}

// Every statement of every worker passes through here twice, so the lock covers the lists alone:
// the liveness check is a system call, and a thread that is descheduled on its way out of one
// while holding the lock (likely on a busy machine) would stall every other worker behind it.
void Pool::give_back(std::unique_ptr<Connection> c) {
  const bool keep = c->usable();
  const int pid = c->backend_pid();
  if (!keep) c.reset();
  {
    std::lock_guard lock(mu_);
    if (keep) {
      idle_.push_back(std::move(c));
    } else {
      pids_.erase(pid);
      --open_;
    }
  }
  // Either an idle connection or a free place has appeared, and one waiter can use it.
  cv_.notify_one();
}

PgResult<Pool::Lease> Pool::acquire() {
  std::unique_lock lock(mu_);
  auto deadline = std::chrono::steady_clock::now() + kAcquireWait;
  for (;;) {
    if (!idle_.empty()) {
      // Taken from the back, so the connection returned last is reused first.
      auto c = std::move(idle_.back());
      idle_.pop_back();
      // Checked (and, when it is dead, closed) outside the lock; it still counts as open meanwhile.
      lock.unlock();
      if (c->usable()) return Lease(this, std::move(c));
      const int pid = c->backend_pid();
      c.reset();
      lock.lock();
      pids_.erase(pid);
      --open_;
      continue;
    }
    if (open_ < size_) {
      if (std::chrono::steady_clock::now() < retry_at_) return std::unexpected(last_connect_failure_);
      // The place is claimed before unlocking, or threads connecting at once could pass size_.
      // With size_ 8 and open_ 7, one caller connects and the next waits.
      ++open_;
      lock.unlock();
      auto made = Connection::open(target_);
      lock.lock();
      if (!made) {
        --open_;
        retry_at_ = std::chrono::steady_clock::now() + kConnectPause;
        last_connect_failure_ = made.error();
        // Wakes all waiters: a place is free again but the pause has begun, so they get this
        // failure now instead of sitting out their deadline.
        cv_.notify_all();
        return std::unexpected(made.error());
      }
      pids_.insert(made->backend_pid());
      return Lease(this, std::make_unique<Connection>(std::move(*made)));
    }
    // A timeout alone does not fail the call: a connection given back right at the deadline is
    // still taken by the next round.
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() && open_ >= size_)
      return std::unexpected(Failure{"", "no database connection came free in time", "", true});
  }
}

bool Pool::is_own_backend(int pid) {
  std::lock_guard lock(mu_);
  return pids_.contains(pid);
}

}  // namespace velbrin::relay::pg
