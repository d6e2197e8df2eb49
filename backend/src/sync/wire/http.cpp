#include "sync/wire/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

namespace velbrin::sync::wire {

namespace {

using Clock = std::chrono::steady_clock;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The connections of finished requests, kept for the next request of the same thread to the same
// relay: a catch-up makes thousands of small requests, and a new connection (and, over https, a
// new handshake) for each costs more than the request. libcurl closes a kept connection that the
// server has closed or that an unfinished body left unusable.
//
// Each thread keeps its own pool. libcurl does not support one connection cache in use by several
// threads at once, locks or not: pruning and closing kept connections run on whichever thread
// comes by, outside any lock a caller can give it. The pull pass's fetching threads, the live
// stream and the worker would otherwise share one, and a race there can damage memory that holds
// bodies already checked against their hashes. A Response is read and dropped on the thread that
// sent its request.
class KeptConnections {
 public:
  KeptConnections() {
    global_init();
    share_ = curl_share_init();
    if (share_ && curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK) {
      curl_share_cleanup(share_);
      share_ = nullptr;
    }
  }
  // Fails (and leaves the pool allocated) only while a handle of this thread still uses it.
  ~KeptConnections() {
    if (share_) (void)curl_share_cleanup(share_);
  }
  KeptConnections(const KeptConnections&) = delete;
  KeptConnections& operator=(const KeptConnections&) = delete;
  CURLSH* get() const { return share_; }

 private:
  CURLSH* share_ = nullptr;
};

CURLSH* kept_connections() {
  thread_local KeptConnections pool;
  return pool.get();
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

bool is_loopback_http(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (url.size() < scheme.size() || !iequals(url.substr(0, scheme.size()), scheme)) return false;
  std::string_view rest = url.substr(scheme.size());
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view host;
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = rest.substr(1, close - 1);
  } else {
    host = rest.substr(0, rest.find(':'));
  }
  if (iequals(host, "localhost") || host == "::1") return true;
  // 127.0.0.0/8 in dotted decimal.
  if (host.rfind("127.", 0) != 0) return false;
  int parts = 0;
  std::size_t i = 0;
  while (i <= host.size()) {
    std::size_t j = host.find('.', i);
    if (j == std::string_view::npos) j = host.size();
    std::string_view p = host.substr(i, j - i);
    if (p.empty() || p.size() > 3 || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    if (std::stoi(std::string(p)) > 255) return false;
    ++parts;
    i = j + 1;
  }
  return parts == 4;
}

// The state of one request, owned by its Response; callbacks point here.
struct Transfer {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  const std::atomic<bool>* stop = nullptr;
  bool following = true;

  // Headers of the response being received; reset by every status line.
  std::uint16_t status = 0;
  HeaderList headers;
  bool headers_done = false;

  std::string pending;  // received body bytes not yet handed out
  std::size_t pending_pos = 0;
  std::uint64_t received = 0;
  std::uint64_t receive_limit = UINT64_MAX;

  bool done = false;
  CURLcode result = CURLE_OK;
  std::optional<Clock::time_point> body_deadline;
  std::optional<std::int64_t> time_limit_s;

  ~Transfer() {
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    if (header_list) curl_slist_free_all(header_list);
  }

  static size_t on_header(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string_view line(data, size * n);
    if (line.rfind("HTTP/", 0) == 0) {
      t->headers.clear();
      t->headers_done = false;
      auto sp = line.find(' ');
      t->status = 0;
      if (sp != std::string_view::npos) {
        std::string_view code = line.substr(sp + 1, 3);
        int v = 0;
        for (char c : code) v = (c >= '0' && c <= '9') ? v * 10 + (c - '0') : -1000;
        t->status = v > 0 ? static_cast<std::uint16_t>(v) : 0;
      }
      return size * n;
    }
    std::string_view body = trim(line);
    if (body.empty()) {
      bool informational = t->status >= 100 && t->status < 200;
      bool redirect = t->following && t->status >= 300 && t->status < 400 && t->status != 304 &&
                      std::any_of(t->headers.begin(), t->headers.end(),
                                  [](const auto& h) { return iequals(h.first, "location"); });
      if (!informational && !redirect) t->headers_done = true;
      return size * n;
    }
    auto colon = body.find(':');
    if (colon != std::string_view::npos)
      t->headers.emplace_back(std::string(trim(body.substr(0, colon))), std::string(trim(body.substr(colon + 1))));
    return size * n;
  }

  static size_t on_body(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::size_t len = size * n;
    t->pending.append(data, len);
    t->received += len;
    // Past the reader's limit there is nothing more to learn: stop taking bytes.
    if (t->received > t->receive_limit) return 0;
    return len;
  }

  std::string failure_text() const {
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  // Drives the transfer until ready() holds, the transfer ends, the deadline passes or a stop.
  template <typename Ready>
  Result<void> pump(std::optional<Clock::time_point> deadline, Ready ready, std::string_view what) {
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) return fail(std::string("curl multi: ") + curl_multi_strerror(mc));
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          done = true;
          result = msg->data.result;
        }
      }
      if (ready()) return ok();
      if (done) return ok();
      if (stop && stop->load()) return fail("request stopped");
      auto now = Clock::now();
      if (deadline && now >= *deadline)
        return fail(fmt::format("{} timed out after {}s", what, time_limit_s.value_or(0)));
      auto wait = std::chrono::milliseconds(250);
      if (deadline) wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now) +
                                              std::chrono::milliseconds(1));
      mc = curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
      if (mc != CURLM_OK) return fail(std::string("curl multi: ") + curl_multi_strerror(mc));
    }
  }
};

// ---- Response ---------------------------------------------------------------------------------

Response::Response(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

std::uint16_t Response::status() const { return t_->status; }
const HeaderList& Response::headers() const { return t_->headers; }

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [n, v] : t_->headers)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

std::optional<std::uint64_t> Response::content_length() const {
  auto v = header("content-length");
  if (!v || v->empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : *v) {
    if (c < '0' || c > '9') return std::nullopt;
    if (n > (UINT64_MAX - 9) / 10) return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

void Response::limit_received(std::uint64_t bytes) { t_->receive_limit = bytes; }
void Response::set_stop(const std::atomic<bool>* stop) { t_->stop = stop; }

Result<std::size_t> Response::read(std::span<std::uint8_t> out) {
  Transfer& t = *t_;
  auto have = [&] { return t.pending_pos < t.pending.size(); };
  if (!have() && !t.done) {
    if (auto r = t.pump(t.body_deadline, have, "reading the response body"); !r) return fail(r.error());
  }
  if (have()) {
    std::size_t n = std::min(out.size(), t.pending.size() - t.pending_pos);
    std::memcpy(out.data(), t.pending.data() + t.pending_pos, n);
    t.pending_pos += n;
    if (t.pending_pos == t.pending.size()) {
      t.pending.clear();
      t.pending_pos = 0;
    }
    return n;
  }
  if (t.result != CURLE_OK) return fail(t.failure_text());
  return std::size_t{0};
}

// ---- RelayClient ------------------------------------------------------------------------------

WireResult<RelayClient> RelayClient::build(ClientSettings settings) {
  global_init();
  CURL* h = curl_easy_init();
  if (!h) return transport("could not create an HTTP client (curl_easy_init failed)");
  return RelayClient(settings, h);
}

RelayClient::RelayClient(RelayClient&& o) noexcept : settings_(o.settings_), handle_(std::exchange(o.handle_, nullptr)) {}
RelayClient& RelayClient::operator=(RelayClient&& o) noexcept {
  if (this != &o) {
    if (handle_) curl_easy_cleanup(static_cast<CURL*>(handle_));
    settings_ = o.settings_;
    handle_ = std::exchange(o.handle_, nullptr);
  }
  return *this;
}
RelayClient::~RelayClient() {
  if (handle_) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

Result<Response> RelayClient::send(std::string_view method, const std::string& url, const HeaderList& headers,
                                   std::optional<std::string> body, const std::atomic<bool>* stop) && {
  auto t = std::make_unique<Transfer>();
  t->easy = static_cast<CURL*>(std::exchange(handle_, nullptr));
  t->stop = stop;
  t->time_limit_s = settings_.time_limit_s;
  CURL* e = t->easy;
  if (!e) return fail("HTTP client already used");
  bool loopback = is_loopback_http(url);

  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // A signed request must never be replayed in the clear: redirects go to https only, except
  // for a relay that is itself plain http on this machine.
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, loopback ? "http,https" : "https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, settings_.max_redirects);
  curl_easy_setopt(e, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
  if (CURLSH* kept = kept_connections()) curl_easy_setopt(e, CURLOPT_SHARE, kept);
  if (settings_.connect_timeout_s) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, *settings_.connect_timeout_s);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, settings_.keepalive_idle_s.value_or(15L));
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());

  bool has_accept = false;
  for (const auto& [n, v] : headers) {
    has_accept = has_accept || iequals(n, "accept");
    t->header_list = curl_slist_append(t->header_list, (n + ": " + v).c_str());
  }
  // libcurl adds "Accept: */*" and, for larger bodies, "Expect: 100-continue" unless told not to.
  if (!has_accept) t->header_list = curl_slist_append(t->header_list, "Accept:");
  t->header_list = curl_slist_append(t->header_list, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);

  if (method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
  }
  if (body) {
    t->body = std::move(*body);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
  } else if (method == "POST") {
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
  }

  t->multi = curl_multi_init();
  if (!t->multi) return fail("could not create an HTTP client (curl_multi_init failed)");
  if (curl_multi_add_handle(t->multi, e) != CURLM_OK) return fail("could not start the request");

  std::optional<Clock::time_point> deadline;
  if (settings_.time_limit_s) deadline = Clock::now() + std::chrono::seconds(*settings_.time_limit_s);
  Transfer* raw = t.get();
  if (auto r = t->pump(deadline, [raw] { return raw->headers_done; }, "waiting for the response"); !r)
    return fail(r.error());
  if (!t->headers_done) {
    if (t->result != CURLE_OK) return fail(t->failure_text());
    return fail("connection closed before a response arrived");
  }
  // The body gets the same limit again, from the moment the headers are in.
  if (settings_.time_limit_s) t->body_deadline = Clock::now() + std::chrono::seconds(*settings_.time_limit_s);
  return Response(std::move(t));
}

}  // namespace velbrin::sync::wire
