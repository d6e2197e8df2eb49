// A thin layer over libpq for the server store: where to connect (a URL checked for a password),
// connections whose statements are prepared once each and run with bound parameters, a small pool,
// and failures that tell a database that is away from a statement that failed.
//
//   auto target = pg::parse_target(url);                  // refuses a URL that carries a password
//   pg::Pool pool(*target, 8);
//   auto conn = pool.acquire();                           // a connection for one short unit of work
//   auto rows = (*conn)->query("SELECT id FROM users WHERE id = $1", {user_id});
//
// Text parameters and results are used throughout, except bytes: a Param::bytes goes in binary,
// and a query run with binary results reads integers and bytea in the wire's binary form.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "error/error.h"

struct pg_conn;
struct pg_result;

namespace velbrin::relay::pg {

// Where to connect: the URL's settings as libpq keywords, with the relay's defaults for what the
// URL leaves out, and a description to log (no password is ever part of a target).
struct Target {
  std::vector<std::pair<std::string, std::string>> settings;
  std::string description;  // "user@host:port/dbname"
};
// A libpq connection URI or keyword string; refused when it does not parse or carries a password.
[[nodiscard]] Result<Target> parse_target(const std::string& url);

struct Failure {
  std::string sqlstate;  // empty when no statement result came back
  std::string message;   // the server's primary message (never its detail, which may quote values)
  std::string constraint;
  bool connection = false;  // the connection broke, or none could be made
  // The database is away (or refusing connections): the caller answers 503 and tries again later.
  [[nodiscard]] bool unavailable() const;
  [[nodiscard]] bool unique_violation() const { return sqlstate == "23505"; }
  // A serialization failure or deadlock: the whole transaction may simply run again.
  [[nodiscard]] bool retry() const { return sqlstate == "40001" || sqlstate == "40P01"; }
};
template <typename T>
using PgResult = std::expected<T, Failure>;

struct Param {
  std::optional<std::string> value;
  bool binary = false;
  Param(std::nullptr_t) {}
  Param(std::int64_t v) : value(std::to_string(v)) {}
  Param(int v) : value(std::to_string(v)) {}
  Param(std::string v) : value(std::move(v)) {}
  Param(std::string_view v) : value(std::string(v)) {}
  Param(const char* v) : value(std::string(v)) {}
  Param(const std::optional<std::string>& v) : value(v) {}
  Param(const std::optional<std::int64_t>& v) {
    if (v) value = std::to_string(*v);
  }
  static Param bytes(std::string_view b) {
    Param p{std::string(b)};
    p.binary = true;
    return p;
  }
};
using Params = std::vector<Param>;

// A text[] parameter: each element quoted, so that any text goes through as itself.
[[nodiscard]] std::string text_array(const std::vector<std::string>& items);

class Rows {
 public:
  Rows() = default;
  explicit Rows(pg_result* r);
  [[nodiscard]] int size() const;
  [[nodiscard]] bool null(int row, int col) const;
  [[nodiscard]] std::string text(int row, int col) const;
  [[nodiscard]] std::optional<std::string> opt_text(int row, int col) const;
  [[nodiscard]] std::int64_t integer(int row, int col) const;
  [[nodiscard]] std::optional<std::int64_t> opt_integer(int row, int col) const;
  // A bytea column of a query run with binary results.
  [[nodiscard]] std::string bytes(int row, int col) const;
  // Rows a command changed.
  [[nodiscard]] std::int64_t affected() const;

 private:
  std::shared_ptr<pg_result> r_;
};

class Connection {
 public:
  Connection() = default;
  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;
  ~Connection();

  [[nodiscard]] static PgResult<Connection> open(const Target& target);
  // One statement with bound parameters, prepared on this connection the first time it runs.
  [[nodiscard]] PgResult<Rows> query(std::string_view sql, const Params& params = {}, bool binary_results = false);
  // Statements without parameters (BEGIN, COMMIT, the schema).
  [[nodiscard]] PgResult<void> exec(std::string_view sql);
  // False once the connection broke. An idle connection that the server closed (or sent anything
  // to unasked, as it does when it shuts down) is found here without a round trip.
  [[nodiscard]] bool usable();
  [[nodiscard]] int backend_pid() const;
  [[nodiscard]] pg_conn* raw() const { return c_.get(); }

 private:
  struct Close {
    void operator()(pg_conn* c) const;
  };
  Failure failure_of(pg_result* r) const;
  std::unique_ptr<pg_conn, Close> c_;
  std::unordered_map<std::string, std::string> prepared_;  // statement text -> name
  bool broken_ = false;
};

// At most `size` connections, made when needed and kept while they work. A caller waits for a
// free one; while connections cannot be made, callers are failed at once for a short while
// instead of each waiting out a connect.
class Pool {
 public:
  Pool(Target target, int size);
  ~Pool();

  class Lease {
   public:
    Lease(Pool* pool, std::unique_ptr<Connection> c) : pool_(pool), c_(std::move(c)) {}
    Lease(Lease&& o) noexcept : pool_(std::exchange(o.pool_, nullptr)), c_(std::move(o.c_)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Connection& operator*() const { return *c_; }
    Connection* operator->() const { return c_.get(); }

   private:
    Pool* pool_;
    std::unique_ptr<Connection> c_;
  };

  [[nodiscard]] PgResult<Lease> acquire();
  // Whether a server process is one of this pool's connections (its notifications are our own).
  [[nodiscard]] bool is_own_backend(int pid);
  const Target& target() const { return target_; }

 private:
  void give_back(std::unique_ptr<Connection> c);

  Target target_;
  int size_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Connection>> idle_;
  int open_ = 0;
  std::set<int> pids_;
  std::chrono::steady_clock::time_point retry_at_{};
  Failure last_connect_failure_;
};

}  // namespace velbrin::relay::pg
