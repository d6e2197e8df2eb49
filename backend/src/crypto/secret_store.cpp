/*
 * Reads, writes and deletes one secret per account in the desktop keyring through libsecret, whose
 * calls here block. An entry wraps a service connection and builds a fresh attribute table for
 * each call. Detached threads let callers avoid waiting on the keyring: a launch read gets a
 * thread of its own and a time limit, while queued jobs run one after another, in order, on a
 * single worker that lives as long as the process.
 */
#include "crypto/secret_store.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include <libsecret/secret.h>

#include "logging/log.h"

namespace velbrin::crypto::os {

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::logger("velbrin_lib::crypto"); }

// Items are matched by their service and account attributes alone, whichever schema stored them.
const SecretSchema* schema() {
  // x{} zeroes the whole schema, and the first attribute with a null name ends the list, so only
  // two entries need filling.
  static const SecretSchema s = [] {
    SecretSchema x{};
    x.name = "app.velbrin.Velbrin";
    x.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    x.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    x.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return x;
  }();
  return &s;
}

// Takes ownership of err: the text is copied before the free, so callers must not touch err
// afterwards. A null err gives "unknown error".
std::string take_error(GError* err) {
  std::string text = err && err->message ? err->message : "unknown error";
  if (err) g_error_free(err);
  return text;
}

// Takes over the service reference it is given and drops it in the destructor; a copy would drop
// it twice, hence no copying.
class SecretServiceEntry final : public Entry {
 public:
  SecretServiceEntry(SecretService* service, std::string account) : service_(service), account_(std::move(account)) {}
  ~SecretServiceEntry() override { g_object_unref(service_); }
  SecretServiceEntry(const SecretServiceEntry&) = delete;
  SecretServiceEntry& operator=(const SecretServiceEntry&) = delete;

  // Keeps three outcomes apart: a failed lookup is an error, a missing item is a success holding
  // an empty optional, and a found item is its bytes, copied by length so that zero bytes inside
  // survive.
  Result<std::optional<std::string>> read() override {
    GHashTable* attrs = attributes();
    GError* err = nullptr;
    SecretValue* value = secret_service_lookup_sync(service_, schema(), attrs, nullptr, &err);
    g_hash_table_unref(attrs);
    if (err) return fail(take_error(err));
    if (!value) return std::optional<std::string>();
    gsize len = 0;
    const gchar* bytes = secret_value_get(value, &len);
    std::optional<std::string> out(std::string(bytes ? bytes : "", bytes ? len : 0));
    secret_value_unref(value);  // the value's own memory is wiped when freed
    return out;
  }

  Result<void> write(std::string_view secret) override {
    // One entry per account: items that other tools stored under the same service and account
    // (without our schema attribute) would otherwise survive beside ours, and a later lookup could
    // answer with either of them.
    if (auto cleared = remove(); !cleared) return cleared;
    GHashTable* attrs = attributes();
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    GError* err = nullptr;
    const gboolean stored = secret_service_store_sync(service_, schema(), attrs, SECRET_COLLECTION_DEFAULT,
                                                      "velbrin database key", value, nullptr, &err);
    secret_value_unref(value);
    g_hash_table_unref(attrs);
    if (err) return fail(take_error(err));
    if (!stored) return fail(std::string("the keyring refused the item"));
    return ok();
  }

  Result<void> remove() override {
    GHashTable* attrs = attributes();
    GError* err = nullptr;
    (void)secret_service_clear_sync(service_, schema(), attrs, nullptr, &err);  // FALSE alone: nothing there
    g_hash_table_unref(attrs);
    if (err) return fail(take_error(err));
    return ok();
  }

 private:
  // The caller owns the returned table. Keys are literals and get no free function; values are
  // g_strndup copies, which adds the terminating zero a string_view may lack, and g_free releases
  // them with the table.
  GHashTable* attributes() const {
    GHashTable* attrs = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free);
    g_hash_table_insert(attrs, const_cast<char*>("service"), g_strndup(kService.data(), kService.size()));
    g_hash_table_insert(attrs, const_cast<char*>("account"), g_strndup(account_.data(), account_.size()));
    return attrs;
  }

  SecretService* service_;
  std::string account_;
};

// Linux takes at most 15 characters here and refuses longer names; the result is ignored, so a
// longer name would silently not be set.
void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

// The worker's queue. Never destroyed: the detached worker may still wait on it while the process
// exits.
struct Worker {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Job> jobs;
  bool running = false;
};

Worker& worker() {
  static Worker* w = new Worker();
  return *w;
}

void worker_loop(Worker* w) {
  name_this_thread("keyring-mirror");
  for (;;) {
    Job job;
    {
      std::unique_lock lk(w->mu);
      w->cv.wait(lk, [&] { return !w->jobs.empty(); });
      job = std::move(w->jobs.front());
      w->jobs.pop_front();
    }
    // Runs with the mutex released, so queue_job can add work meanwhile, even from within a job.
    // An exception leaving this thread would end the process.
    try {
      job();
    } catch (const std::exception& e) {
      log()->warn("keyring job failed: {}", e.what());
    } catch (...) {
      log()->warn("keyring job failed");
    }
  }
}

// One-shot answer of a launch read.
struct ReadChannel {
  std::mutex mu;
  std::condition_variable cv;
  bool answered = false;
  bool ended = false;
  std::optional<std::string> secret;
};

}  // namespace

std::unique_ptr<Entry> entry(std::string_view account) {
  GError* err = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
  if (!service) {
    log()->info("system keyring entry unavailable: {}", take_error(err));
    return nullptr;
  }
  if (err) g_error_free(err);
  return std::make_unique<SecretServiceEntry>(service, std::string(account));
}

Result<std::optional<std::string>> read_secret(Entry& e) { return e.read(); }
Result<void> write_secret(Entry& e, std::string_view secret) { return e.write(secret); }
Result<void> delete_secret(Entry& e) { return e.remove(); }

std::optional<std::string> read_with_timeout(std::string account, std::chrono::milliseconds limit) {
  // Shared ownership keeps the channel alive for a reader that answers after the caller has given
  // up.
  auto chan = std::make_shared<ReadChannel>();
  try {
    std::thread([chan, account = std::move(account)] {
      name_this_thread("keyring-read");
      std::optional<std::string> secret;
      bool answered = false;
      try {
        if (auto e = entry(account)) {
          if (auto r = e->read(); r) secret = std::move(*r);
        }
        // Set also when the entry is unavailable or the read failed: the attempt is over, with no
        // secret. Only an exception leaves it false.
        answered = true;
      } catch (...) {
      }
      std::lock_guard lk(chan->mu);
      chan->answered = answered;
      chan->ended = true;
      chan->secret = std::move(secret);
      chan->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  std::unique_lock lk(chan->mu);
  chan->cv.wait_for(lk, limit, [&] { return chan->ended; });
  if (!chan->answered) {
    log()->warn("the system keyring did not answer; asking for the passphrase instead");
    return std::nullopt;
  }
  return std::move(chan->secret);
}

void queue_job(Job job) {
  Worker& w = worker();
  static std::once_flag started;
  // The exception is caught inside the callable, so call_once counts a failed start as done and
  // never tries again; later jobs are then dropped too.
  std::call_once(started, [&] {
    try {
      std::thread(worker_loop, &w).detach();
      std::lock_guard lk(w.mu);
      w.running = true;
    } catch (const std::system_error& e) {
      log()->warn("keyring worker did not start: {}", e.what());
    }
  });
  std::lock_guard lk(w.mu);
  if (!w.running) return;  // no worker in this process: the job is dropped
  w.jobs.push_back(std::move(job));
  w.cv.notify_one();
}

}  // namespace velbrin::crypto::os
