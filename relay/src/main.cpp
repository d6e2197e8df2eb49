// velbrin_relay: the relay server.
//
//   velbrin_relay --data DIR --listen 127.0.0.1:PORT [--tls-cert F --tls-key F] [--mode multi_user|single_user]
//   velbrin_relay --database URL --listen HOST:PORT ...        (any number of processes on one database)
//   velbrin_relay admin mint-token (--data DIR | --database URL) --user USER_ID [--ttl-seconds N]
//   velbrin_relay migrate --from DIR --to URL                  (a relay folder into PostgreSQL)
#include <csignal>
#include <filesystem>
#include <iostream>
#include <thread>

#include <CLI/CLI.hpp>
#include <spdlog/spdlog.h>

#include "relay/src/relay_move.h"
#include "relay/src/server.h"
#include "relay/src/store.h"
#include "sync/primitives/hash.h"
#include "sync/primitives/uuid.h"

namespace {

using namespace velbrin;

// Where the relay keeps its state: a data folder, or a PostgreSQL database. Exactly one is given.
struct StoreChoice {
  std::string data;
  std::string database;
  // Used only with --database; the SQLite store is opened without it.
  int connections = 8;

  void add_to(CLI::App& app) {
    auto* d = app.add_option("--data", data, "data folder (created when missing): SQLite and content files");
    auto* u = app.add_option("--database", database,
                             "PostgreSQL connection URL, e.g. postgresql://relay@db.internal:5432/relay "
                             "(the password from PGPASSWORD or ~/.pgpass, never in the URL)");
    // Giving both options fails in parsing. Giving neither passes the parser and is refused later,
    // by open() or by main's own check.
    d->excludes(u);
    app.add_option("--database-connections", connections, "connections each process keeps to the database")
        ->check(CLI::Range(1, 256));
  }
  // Opens the store the parsed options name, so it must be called after app.parse. The error is
  // returned rather than printed, leaving the message and the exit code to the caller.
  Result<std::unique_ptr<relay::Store>> open() const {
    if (!database.empty()) return relay::open_postgres_store(database, relay::PostgresSettings{connections});
    if (data.empty()) return fail("give --data DIR or --database URL");
    return relay::open_sqlite_store(data);
  }
};

// Prints a new token for an existing account. The user is looked up before anything is written, so
// a mistyped id leaves no token behind.
int mint_token(int argc, char** argv) {
  CLI::App app{"velbrin_relay admin mint-token: print a single-use enrolment token for an account"};
  StoreChoice where;
  std::string user;
  std::int64_t ttl = 86400;
  where.add_to(app);
  app.add_option("--user", user, "the account's user id")->required();
  // From one minute to 30 days (2592000 seconds); the default above is one day.
  app.add_option("--ttl-seconds", ttl, "lifetime of the token")->check(CLI::Range(60, 30 * 86400));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 reports --help by throwing as well; exit prints the help or the error and returns the
    // matching code, 0 for help.
    return app.exit(e);
  }
  auto store = where.open();
  if (!store) {
    std::cerr << "velbrin_relay: " << store.error().message << "\n";
    return 1;
  }
  auto u = (*store)->find_user(user);
  if (!u || !*u) {
    std::cerr << "velbrin_relay: unknown user " << user << "\n";
    return 1;
  }
  std::string token = sync::primitives::Uuid::random_v4().to_string();
  // The expiry is in milliseconds since the epoch, so the ttl in seconds is multiplied by 1000:
  // the default 86400 adds 86400000.
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  // Only the token's hash is stored: a copy of the data folder cannot enrol a device.
  auto r = (*store)->add_token(sync::primitives::sha256_hex(sync::primitives::as_bytes(token)), user,
                               now.count() + ttl * 1000);
  if (!r) {
    std::cerr << "velbrin_relay: " << r.error().message << "\n";
    return 1;
  }
  // The clear token is shown here once and cannot be read back from the store. Errors go to
  // stderr, so a script can capture stdout as the token.
  std::cout << token << std::endl;
  return 0;
}

int migrate(int argc, char** argv) {
  CLI::App app{"velbrin_relay migrate: copy a relay folder (SQLite and content files) into a PostgreSQL database"};
  std::string from, to;
  // ExistingDirectory refuses a mistyped folder while parsing, before the database is contacted.
  app.add_option("--from", from, "the relay data folder (the relay on it stopped)")->required()->check(CLI::ExistingDirectory);
  app.add_option("--to", to, "PostgreSQL connection URL (the password from PGPASSWORD or ~/.pgpass)")->required();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  auto r = relay::migrate_relay(from, to, std::cout);
  if (!r) {
    std::cerr << "velbrin_relay: migrate: " << r.error().message << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Subcommands are picked before the server's parser runs, because that parser requires --listen.
  // The shift makes the subcommand's last word argv[0], which CLI11 skips as the program name:
  // "velbrin_relay admin mint-token --user U" has argc 5 and is passed on as 3 words, "mint-token
  // --user U".
  if (argc >= 3 && std::string_view(argv[1]) == "admin" && std::string_view(argv[2]) == "mint-token")
    return mint_token(argc - 2, argv + 2);
  if (argc >= 2 && std::string_view(argv[1]) == "migrate") return migrate(argc - 1, argv + 1);

  CLI::App app{"velbrin_relay: stores and forwards sealed sync data; holds no key that opens it"};
  relay::Options o;
  StoreChoice where;
  std::string listen;
  std::string cert, key;
  // Negative means not given, so that 0 stays usable as a real cap.
  std::int64_t quota = -1;
  where.add_to(app);
  app.add_option("--listen", listen, "HOST:PORT to listen on (PORT 0 picks a free port)")->required();
  app.add_option("--tls-cert", cert, "PEM certificate chain");
  app.add_option("--tls-key", key, "PEM private key");
  app.add_option("--mode", o.mode, "multi_user or single_user")->check(CLI::IsMember({"multi_user", "single_user"}));
  app.add_option("--prefix", o.prefix, "path prefix the relay is served under, e.g. /relay");
  app.add_option("--quota-bytes", quota, "byte cap per account (none when not given)");
  app.add_option("--max-blob-bytes", o.max_blob_bytes, "largest operation blob");
  app.add_option("--rate-signed", o.signed_rate, "signed requests per second per device (0: no limit)");
  app.add_option("--burst-signed", o.signed_burst, "burst of signed requests per device");
  app.add_option("--rate-unsigned", o.unsigned_rate, "unsigned requests per second per address and pair token");
  app.add_option("--burst-unsigned", o.unsigned_burst, "burst of unsigned requests");
  app.add_option("--ping-seconds", o.ping_seconds, "live stream keep-alive interval")->check(CLI::Range(1, 300));
  app.add_option("--head-timeout", o.head_timeout, "seconds a request head may take to arrive")->check(CLI::PositiveNumber);
  app.add_option("--idle-timeout", o.idle_timeout, "seconds a kept-alive connection may wait for its next request")
      ->check(CLI::PositiveNumber);
  app.add_option("--min-body-rate", o.min_body_rate, "bytes per second a request body must arrive at, at least")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--body-window", o.body_window, "seconds over which the body rate is measured")->check(CLI::PositiveNumber);
  app.add_option("--stop-grace", o.stop_grace, "seconds requests in flight may take to finish on SIGTERM")
      ->check(CLI::Range(0.0, 4.0));
  app.add_option("--workers", o.threads, "worker threads for handlers and store calls")->check(CLI::Range(1, 256));
  // The {false} suffix makes the flag store false when it is present; without the flag the default
  // in Options stands.
  app.add_flag("--no-account-deletion{false}", o.account_deletion, "refuse account deletion (endpoint_disabled)");
  app.add_flag("--no-account-email{false}", o.account_email, "refuse setting the account e-mail (endpoint_disabled)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  // The last colon separates the port, so an IPv6 address keeps its own colons: "[::1]:8080" gives
  // "[::1]" and "8080".
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) {
    std::cerr << "velbrin_relay: --listen wants HOST:PORT\n";
    return 2;
  }
  o.host = listen.substr(0, colon);
  // The brackets belong to the HOST:PORT notation, not to the address: "[::1]" becomes "::1". They
  // are put back when the address is printed.
  if (o.host.size() > 2 && o.host.front() == '[' && o.host.back() == ']') o.host = o.host.substr(1, o.host.size() - 2);
  try {
    // stoi throws on an empty or non-numeric port and on one too large for int; all of these end
    // in the same message.
    o.port = std::stoi(listen.substr(colon + 1));
  } catch (...) {
    std::cerr << "velbrin_relay: bad port in --listen\n";
    return 2;
  }
  // True when exactly one of the two is given. With neither, the relay serves plain HTTP.
  if (!cert.empty() != !key.empty()) {
    std::cerr << "velbrin_relay: --tls-cert and --tls-key go together\n";
    return 2;
  }
  if (!cert.empty()) {
    o.tls_cert = cert;
    o.tls_key = key;
  }
  // "/relay" passes; "relay", "/relay/" and a lone "/" are refused. An empty prefix is tested
  // first because front and back need at least one character.
  if (!o.prefix.empty() && (o.prefix.front() != '/' || o.prefix.back() == '/')) {
    std::cerr << "velbrin_relay: --prefix must start with / and not end with /\n";
    return 2;
  }
  if (quota >= 0) o.quota_cap = quota;
  // Equal means both empty or both set. Checking here reports the mistake as a usage error (2)
  // rather than as a failed start (1).
  if (where.data.empty() == where.database.empty()) {
    std::cerr << "velbrin_relay: give --data DIR or --database URL\n";
    return 2;
  }
  // Signals are taken by one thread with sigwait, so stopping never runs inside a handler. They
  // are blocked before the store opens: every thread started from here on (the server store
  // starts one) inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Writing to a connection the client has closed would otherwise raise SIGPIPE and end the whole
  // process; ignored, it comes back as a write error on that connection.
  std::signal(SIGPIPE, SIG_IGN);

  auto store = where.open();
  if (!store) {
    std::cerr << "velbrin_relay: " << store.error().message << "\n";
    return 1;
  }

  // Both are read before o is moved into the server, for use in the line printed below.
  bool tls = o.tls_cert.has_value();
  std::string host = o.host;
  relay::Server server(std::move(o), std::move(*store));
  int port = server.bind();
  if (port < 0) {
    std::cerr << "velbrin_relay: cannot listen on " << listen << "\n";
    return 1;
  }
  // The port printed is the one bind returned, so with PORT 0 this line tells which was picked.
  // endl flushes it, so a parent process reading a pipe sees it at once.
  std::cout << "velbrin_relay listening on " << (tls ? "https" : "http") << "://"
            << (host.find(':') != std::string::npos ? "[" + host + "]" : host) << ":" << port << std::endl;
  // Declared after server, so it is destroyed and joined first, and server outlives the reference
  // captured here. The mask set above is what lets sigwait receive the signals instead of their
  // default action ending the process.
  std::jthread signals([&server, set] {
    int sig = 0;
    sigwait(&set, &sig);
    spdlog::info("relay: stopping");
    server.stop();
  });
  server.run();
  // The listener ended on its own (not by a signal): wake the signal thread so it can be joined.
  pthread_kill(signals.native_handle(), SIGTERM);
  return 0;
}
