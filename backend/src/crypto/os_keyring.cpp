#include "crypto/os_keyring.h"

#include <pthread.h>
#include <string.h>  // explicit_bzero

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include <libsecret/secret.h>

#include "logging/log.h"

namespace velbrin::crypto::os {

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::logger("velbrin_lib::crypto"); }

// Items are matched by their service and account attributes alone, whichever schema stored them.
const SecretSchema* schema() {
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

std::string take_error(GError* err) {
  std::string text = err && err->message ? err->message : "unknown error";
  if (err) g_error_free(err);
  return text;
}

class SecretServiceEntry final : public Entry {
 public:
  SecretServiceEntry(SecretService* service, std::string account, std::string label)
      : service_(service), account_(std::move(account)), label_(std::move(label)) {}
  ~SecretServiceEntry() override { g_object_unref(service_); }
  SecretServiceEntry(const SecretServiceEntry&) = delete;
  SecretServiceEntry& operator=(const SecretServiceEntry&) = delete;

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
                                                      label_.c_str(), value, nullptr, &err);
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
  GHashTable* attributes() const {
    GHashTable* attrs = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free);
    g_hash_table_insert(attrs, const_cast<char*>("service"), g_strndup(kService.data(), kService.size()));
    g_hash_table_insert(attrs, const_cast<char*>("account"), g_strndup(account_.data(), account_.size()));
    return attrs;
  }

  SecretService* service_;
  std::string account_;
  std::string label_;
};

void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

// One-shot answer of a launch read.
struct ReadChannel {
  std::mutex mu;
  std::condition_variable cv;
  bool answered = false;
  bool ended = false;
  std::optional<std::string> secret;
};

// How long the end of the process waits for a keyring call still running. A call can wait for
// good: libsecret's blocking calls never return when the session bus goes away while the keyring
// asks for a prompt (as at the end of a session).
constexpr std::chrono::seconds kExitWait{2};

// The owner of every thread the keyring runs: the mirror worker (started by the first job) and the
// launch reads. One lives for the whole process; destroying it stops the worker once its current
// job is done, drops the jobs still queued and joins every thread that ends within kExitWait. A
// thread still inside a keyring call by then is left to the process's end, so that the program
// never hangs on its way out.
class Threads {
 public:
  Threads() { (void)log(); }  // the logger outlives this owner, which its threads may still use
  Threads(const Threads&) = delete;
  Threads& operator=(const Threads&) = delete;
  ~Threads() {
    const auto deadline = std::chrono::steady_clock::now() + kExitWait;
    mirror_.request_stop();
    {
      std::unique_lock lk(mu_);
      cv_.wait_until(lk, deadline, [&] { return !mirror_running_; });
      if (mirror_running_ && mirror_.joinable()) mirror_.detach();
    }
    if (mirror_.joinable()) mirror_.join();
    std::vector<Read> reads;
    {
      std::lock_guard lk(mu_);
      reads.swap(reads_);
    }
    for (auto& r : reads) {
      bool ended = false;
      {
        std::unique_lock lk(r.chan->mu);
        ended = r.chan->cv.wait_until(lk, deadline, [&] { return r.chan->ended; });
      }
      if (!r.thread.joinable()) continue;
      if (ended)
        r.thread.join();
      else
        r.thread.detach();
    }
  }

  // False when the job was dropped (no worker in this process).
  bool queue(Job job) {
    std::lock_guard lk(mu_);
    if (!started_) {
      started_ = true;
      try {
        mirror_running_ = true;
        mirror_ = std::jthread([this](std::stop_token stop) {
          run_mirror(stop);
          std::lock_guard done(mu_);
          mirror_running_ = false;
          cv_.notify_all();
        });
        running_ = true;
      } catch (const std::system_error& e) {
        mirror_running_ = false;
        log()->warn("keyring worker did not start: {}", e.what());
      }
    }
    if (!running_) return false;  // no worker in this process: the job is dropped
    jobs_.push_back(std::move(job));
    cv_.notify_one();
    return true;
  }

  std::optional<std::string> read_with_timeout(std::string account, std::chrono::milliseconds limit) {
    auto chan = std::make_shared<ReadChannel>();
    {
      std::lock_guard lk(mu_);
      reap_finished_reads();
      try {
        reads_.push_back({chan, std::jthread([chan, account = std::move(account)] { run_read(*chan, account); })});
      } catch (const std::system_error&) {
        return std::nullopt;
      }
    }
    std::unique_lock lk(chan->mu);
    chan->cv.wait_for(lk, limit, [&] { return chan->ended; });
    if (!chan->answered) {
      log()->warn("the system keyring did not answer; asking for the passphrase instead");
      return std::nullopt;
    }
    return std::move(chan->secret);
  }

 private:
  struct Read {
    std::shared_ptr<ReadChannel> chan;
    std::jthread thread;
  };

  void run_mirror(std::stop_token stop) {
    name_this_thread("keyring-mirror");
    for (;;) {
      Job job;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, stop, [&] { return !jobs_.empty(); });
        if (stop.stop_requested()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      try {
        job();
      } catch (const std::exception& e) {
        log()->warn("keyring job failed: {}", e.what());
      } catch (...) {
        log()->warn("keyring job failed");
      }
    }
  }

  static void run_read(ReadChannel& chan, const std::string& account) {
    name_this_thread("keyring-read");
    std::optional<std::string> secret;
    bool answered = false;
    try {
      if (auto e = entry(account)) {
        if (auto r = e->read(); r) secret = std::move(*r);
      }
      answered = true;
    } catch (...) {
    }
    std::lock_guard lk(chan.mu);
    chan.answered = answered;
    chan.ended = true;
    chan.secret = std::move(secret);
    chan.cv.notify_all();
  }

  // Joins the launch reads that have answered (under mu_): their threads have nothing left to do.
  void reap_finished_reads() {
    std::erase_if(reads_, [](const Read& r) {
      std::lock_guard lk(r.chan->mu);
      return r.chan->ended;
    });
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Job> jobs_;
  bool started_ = false;
  bool running_ = false;
  bool mirror_running_ = false;  // until run_mirror returned (under mu_)
  std::vector<Read> reads_;
  std::jthread mirror_;
};

Threads& threads() {
  static Threads t;
  return t;
}

}  // namespace

std::unique_ptr<Entry> entry(std::string_view account, std::string_view label) {
  GError* err = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
  if (!service) {
    log()->info("system keyring entry unavailable: {}", take_error(err));
    return nullptr;
  }
  if (err) g_error_free(err);
  return std::make_unique<SecretServiceEntry>(service, std::string(account), std::string(label));
}

Result<std::optional<std::string>> read_secret(Entry& e) { return e.read(); }
Result<void> write_secret(Entry& e, std::string_view secret) { return e.write(secret); }
Result<void> delete_secret(Entry& e) { return e.remove(); }

std::optional<std::string> read_with_timeout(std::string account, std::chrono::milliseconds limit) {
  return threads().read_with_timeout(std::move(account), limit);
}

void queue_job(Job job) { (void)threads().queue(std::move(job)); }

namespace {

// One-shot answer of a job run for a caller that waits. The answer may be a secret: one that
// came too late for its caller is wiped when the channel goes.
struct AskChannel {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<std::string>> answer;
  ~AskChannel() {
    if (answer && *answer && !(*answer)->empty()) explicit_bzero((*answer)->data(), (*answer)->size());
  }
};

}  // namespace

std::optional<Result<std::string>> ask_worker(std::function<Result<std::string>()> ask,
                                              std::chrono::milliseconds limit) {
  auto chan = std::make_shared<AskChannel>();
  const bool queued = threads().queue([chan, ask = std::move(ask)] {
    Result<std::string> r = ask();
    std::lock_guard lk(chan->mu);
    chan->answer = std::move(r);
    chan->cv.notify_all();
  });
  if (!queued) return std::nullopt;
  std::unique_lock lk(chan->mu);
  chan->cv.wait_for(lk, limit, [&] { return chan->answer.has_value(); });
  return std::move(chan->answer);
}

}  // namespace velbrin::crypto::os
