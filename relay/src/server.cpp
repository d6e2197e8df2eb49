// Endpoints of the relay. Every signed request passes check_signed before it touches the store;
// every request body is capped by its Content-Length before it is read; nothing a request holds
// (bodies, tokens, signatures, keys) is logged.
#include "relay/src/server.h"

#include <sodium.h>

#include <atomic>
#include <charconv>
#include <mutex>
#include <regex>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "encoding/base64.h"
#include "encoding/hex.h"
#include "json/parse.h"
#include "json/read.h"
#include "json/write.h"
#include "relay/src/content_files.h"
#include "relay/src/live_hub.h"
#include "relay/src/rate_limit.h"
#include "sync/primitives/ed25519.h"
#include "sync/primitives/hash.h"
#include "sync/primitives/uuid.h"
#include "sync/signing.h"

namespace velbrin::relay {
namespace {

using httplib::Request;
using httplib::Response;
using Json = nlohmann::json;

constexpr const char* kUuid = "([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})";
constexpr const char* kHex64 = "([0-9a-f]{64})";

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool is_uuid_text(std::string_view s) {
  static const std::regex re("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
  return s.size() == 36 && std::regex_match(s.begin(), s.end(), re);
}

bool is_op_kind(std::string_view s) {
  if (s.empty() || s.size() > 32 || s[0] < 'a' || s[0] > 'z') return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// A base64 text of exactly n bytes (canonical padding, zero unused bits).
std::optional<std::vector<std::uint8_t>> decode_b64(std::string_view text, std::optional<std::size_t> n) {
  auto bytes = encoding::base64_decode_strict(text);
  if (!bytes) return std::nullopt;
  if (n && bytes->size() != *n) return std::nullopt;
  return std::move(*bytes);
}

bool verify_ed25519(std::string_view pub_b64, std::span<const std::uint8_t> message, std::string_view sig_b64) {
  auto pub = decode_b64(pub_b64, 32);
  auto sig = decode_b64(sig_b64, 64);
  if (!pub || !sig) return false;
  return sync::primitives::ed25519_verify(std::span<const std::uint8_t, 32>(pub->data(), 32), message,
                                          std::span<const std::uint8_t, 64>(sig->data(), 64));
}

std::optional<std::int64_t> parse_i64(std::string_view s) {
  std::int64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

void send_refusal(Response& res, const Refusal& r) {
  res.status = r.status;
  nlohmann::ordered_json inner;
  inner["code"] = r.code;
  inner["message"] = r.message;
  nlohmann::ordered_json body;
  body["error"] = inner;
  if (r.retry_after) res.set_header("Retry-After", std::to_string(*r.retry_after));
  res.set_content(velbrin::json::dump_compact(body), "application/json");
}

void send_json(Response& res, int status, const nlohmann::ordered_json& body) {
  res.status = status;
  res.set_content(velbrin::json::dump_compact(body), "application/json");
}

Outcome<Json> body_object(const Request& req) {
  auto v = velbrin::json::parse_strict(req.body);
  if (!v) return refuse(400, "bad_request", "body is not JSON: " + v.error().message);
  if (!v->is_object()) return refuse(400, "bad_request", "body is not a JSON object");
  return std::move(*v);
}

// Field readers that turn a wrong or missing member into a 400.
Outcome<std::string> str_field(const Json& obj, const char* key) {
  auto f = velbrin::json::Fields::of(obj, "request");
  if (!f) return refuse(400, "bad_request", f.error().message);
  auto v = f->string(key);
  if (!v) return refuse(400, "bad_request", v.error().message);
  return std::move(*v);
}
Outcome<std::optional<std::string>> opt_str_field(const Json& obj, const char* key) {
  auto f = velbrin::json::Fields::of(obj, "request");
  if (!f) return refuse(400, "bad_request", f.error().message);
  auto v = f->opt_string(key);
  if (!v) return refuse(400, "bad_request", v.error().message);
  return std::move(*v);
}
Outcome<std::int64_t> i64_field(const Json& obj, const char* key) {
  auto f = velbrin::json::Fields::of(obj, "request");
  if (!f) return refuse(400, "bad_request", f.error().message);
  auto v = f->i64(key);
  if (!v) return refuse(400, "bad_request", v.error().message);
  return *v;
}

#define TRYV(expr)                     \
  do {                                 \
    auto r_ = (expr);                  \
    if (!r_) return std::unexpected(r_.error()); \
  } while (0)

#define TRY(var, expr)                                   \
  auto var##_r = (expr);                                 \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  auto var = std::move(*var##_r)

std::string hash_token(std::string_view token) {
  return sync::primitives::sha256_hex(sync::primitives::as_bytes(token));
}

}  // namespace

bool is_loopback_host(const std::string& host) {
  return host == "127.0.0.1" || host == "::1" || host == "localhost" || host.rfind("127.", 0) == 0;
}

struct Server::Impl {
  Options opt;
  std::unique_ptr<Store> store;
  ContentFiles blobs;
  ContentFiles objects;
  LiveHub hub;
  RateLimiter signed_limit;
  RateLimiter unsigned_limit;
  std::unique_ptr<httplib::Server> http;
  std::atomic<bool> stopping{false};

  explicit Impl(Options o, std::unique_ptr<Store> s)
      : opt(std::move(o)),
        store(std::move(s)),
        blobs(opt.data_dir / "blobs"),
        objects(opt.data_dir / "objects"),
        signed_limit(opt.signed_rate, opt.signed_burst),
        unsigned_limit(opt.unsigned_rate, opt.unsigned_burst) {}

  // ---- the signed-request check -------------------------------------------------------------

  struct Signed {
    std::string device_id;
    std::string timestamp;
    std::string nonce;
    std::string signature;
  };

  // The request target as the client signed it: the raw target without the configured prefix.
  std::optional<std::string> signed_target(const Request& req) const {
    std::string_view t = req.target;
    if (!opt.prefix.empty()) {
      if (t.rfind(opt.prefix, 0) != 0) return std::nullopt;
      t.remove_prefix(opt.prefix.size());
    }
    return std::string(t);
  }

  // Checks, in order: a device of the account (revoked: 403), timestamp within the window,
  // nonce form and freshness, signature form, then the signature over the canonical text. The
  // nonce is recorded only once the signature holds, so a refused request changes nothing.
  Outcome<DeviceRow> check_signed(const Request& req, const std::optional<std::string>& user_id,
                                  const std::string& canonical_path, const Signed& s) {
    if (!is_uuid_text(s.device_id)) return refuse(401, "unknown_device", "X-Device-Id is not a device id");
    TRY(dev, store->find_device(s.device_id));
    if (!dev) return refuse(401, "unknown_device", "unknown device");
    if (user_id && dev->user_id != *user_id) return refuse(403, "forbidden", "device does not belong to this account");
    if (dev->revoked_at) return refuse(403, "device_revoked", "this device was revoked");
    auto ts = parse_i64(s.timestamp);
    std::int64_t now = now_ms();
    if (!ts || s.timestamp.empty() || s.timestamp[0] == '+' || s.timestamp[0] == '-' ||
        (s.timestamp.size() > 1 && s.timestamp[0] == '0'))
      return refuse(401, "stale_timestamp", "timestamp is not a decimal millisecond count");
    if (*ts < now - kSignatureWindowMs || *ts > now + kSignatureWindowMs)
      return refuse(401, "stale_timestamp", "timestamp outside the accepted window");
    if (s.nonce.size() != 32 || !std::all_of(s.nonce.begin(), s.nonce.end(), [](char c) {
          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        }))
      return refuse(401, "bad_signature", "nonce is not 32 lower-case hex digits");
    auto sig = decode_b64(s.signature, 64);
    if (!sig || s.signature.size() != 88) return refuse(401, "bad_signature", "signature is not 64 bytes of base64");
    std::string text = sync::signing::canonical_string(
        req.method, s.device_id, canonical_path, s.timestamp, s.nonce,
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(req.body.data()), req.body.size()));
    if (!verify_ed25519(dev->device_sign_pub, sync::primitives::as_bytes(text), s.signature))
      return refuse(401, "bad_signature", "signature does not verify");
    TRY(fresh, store->record_nonce(s.device_id, s.nonce, *ts + kSignatureWindowMs + 1000, now));
    if (!fresh) return refuse(401, "replayed_nonce", "nonce already used");
    return std::move(*dev);
  }

  Outcome<DeviceRow> check_headers(const Request& req, const std::optional<std::string>& user_id) {
    auto target = signed_target(req);
    if (!target) return refuse(404, "not_found", "no such endpoint");
    Signed s{req.get_header_value("X-Device-Id"), req.get_header_value("X-Timestamp"),
             req.get_header_value("X-Nonce"), req.get_header_value("X-Sig")};
    for (const char* h : {"X-Device-Id", "X-Timestamp", "X-Nonce", "X-Sig"})
      if (req.get_header_value_count(h) != 1) return refuse(401, "bad_signature", std::string("missing ") + h);
    return check_signed(req, user_id, *target, s);
  }

  Outcome<UserRow> user_of(const std::string& user_id) {
    TRY(u, store->find_user(user_id));
    if (!u) return refuse(404, "not_found", "unknown user");
    return std::move(*u);
  }

  // ---- routing helpers --------------------------------------------------------------------

  using Handler = std::function<Outcome<void>(const Request&, Response&)>;

  void route(const std::string& method, const std::string& pattern, Handler h) {
    std::string full = std::regex_replace(opt.prefix, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") + pattern;
    auto wrapped = [h = std::move(h)](const Request& req, Response& res) {
      try {
        auto r = h(req, res);
        if (!r) send_refusal(res, r.error());
      } catch (const std::exception& e) {
        spdlog::error("relay: handler failed: {}", e.what());
        send_refusal(res, Refusal{500, "internal", "internal error", std::nullopt});
      }
    };
    if (method == "GET") http->Get(full, wrapped);
    else if (method == "POST") http->Post(full, wrapped);
    else if (method == "PUT") http->Put(full, wrapped);
    else if (method == "DELETE") http->Delete(full, wrapped);
  }

  // Which body an endpoint may receive, looked up before the body is read.
  std::int64_t body_cap(const Request& req) const {
    const std::string& p = req.path;
    if (req.method == "PUT" && p.find("/blobs/") != std::string::npos) return opt.max_blob_bytes;
    if (req.method == "PUT" && p.find("/attachments/") != std::string::npos) return kMaxObjectBytes;
    return kMaxControlBytes;
  }

  httplib::Server::HandlerResponse pre_route(const Request& req, Response& res) {
    // A path that needs percent-decoding cannot be one of ours: refusing it keeps the path the
    // router matched and the path the client signed one and the same text.
    std::string_view raw = req.target;
    raw = raw.substr(0, raw.find('?'));
    if (raw.find('%') != std::string_view::npos) {
      send_refusal(res, Refusal{400, "bad_request", "encoded characters in the path", std::nullopt});
      return httplib::Server::HandlerResponse::Handled;
    }
    bool has_body = req.has_header("Content-Length") || req.has_header("Transfer-Encoding");
    if (req.has_header("Transfer-Encoding")) {
      res.set_header("Connection", "close");
      send_refusal(res, Refusal{411, "length_required", "a request body needs a Content-Length", std::nullopt});
      return httplib::Server::HandlerResponse::Handled;
    }
    if (has_body) {
      auto len = parse_i64(req.get_header_value("Content-Length"));
      if (!len || *len < 0) {
        res.set_header("Connection", "close");
        send_refusal(res, Refusal{400, "bad_request", "bad Content-Length", std::nullopt});
        return httplib::Server::HandlerResponse::Handled;
      }
      if (*len > body_cap(req)) {
        res.set_header("Connection", "close");
        send_refusal(res, Refusal{413, "too_large", "request body too large", std::nullopt});
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    std::optional<std::int64_t> wait;
    if (req.has_header("X-Device-Id")) {
      wait = signed_limit.take("d:" + req.get_header_value("X-Device-Id"));
    } else if (req.path.find("/live") != std::string::npos && req.has_param("device_id")) {
      wait = signed_limit.take("d:" + req.get_param_value("device_id"));
    } else if (req.path != opt.prefix + "/healthz") {
      wait = unsigned_limit.take("ip:" + req.remote_addr);
      if (!wait && req.has_param("pair_token")) wait = unsigned_limit.take("t:" + req.get_param_value("pair_token"));
    }
    if (wait) {
      send_refusal(res, Refusal{429, "rate_limited", "too many requests", wait});
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }

  // ---- endpoints ----------------------------------------------------------------------------

  struct EnrollBody {
    std::string user_kex_pub, device_sign_pub, device_kex_pub, device_id, device_label, authorized_sig;
    std::string user_sign_pub, enrollment_token;  // the one its call carries
  };

  Outcome<EnrollBody> read_enroll(const Request& req, bool with_token) {
    TRY(obj, body_object(req));
    EnrollBody b;
    TRY(ukex, str_field(obj, "user_kex_pub"));
    TRY(dsign, str_field(obj, "device_sign_pub"));
    TRY(dkex, str_field(obj, "device_kex_pub"));
    TRY(did, str_field(obj, "device_id"));
    TRY(label, str_field(obj, "device_label"));
    TRY(sig, str_field(obj, "authorized_sig"));
    b.user_kex_pub = ukex;
    b.device_sign_pub = dsign;
    b.device_kex_pub = dkex;
    b.device_id = did;
    b.device_label = label;
    b.authorized_sig = sig;
    if (with_token) {
      TRY(tok, str_field(obj, "enrollment_token"));
      b.enrollment_token = tok;
    } else {
      TRY(usign, str_field(obj, "user_sign_pub"));
      if (!decode_b64(usign, 32)) return refuse(400, "bad_request", "user_sign_pub is not 32 bytes of base64");
      b.user_sign_pub = usign;
    }
    for (const std::string* k : {&b.user_kex_pub, &b.device_sign_pub, &b.device_kex_pub})
      if (!decode_b64(*k, 32)) return refuse(400, "bad_request", "a public key is not 32 bytes of base64");
    if (!is_uuid_text(b.device_id)) return refuse(400, "bad_request", "device_id is not a lower-case UUID");
    if (b.device_label.size() > 256) return refuse(400, "bad_request", "device_label too long");
    return b;
  }

  // authorized_sig: the account's Ed25519 signature over the 32 bytes of device_sign_pub.
  bool authorized(const std::string& user_sign_pub, const std::string& device_sign_pub, const std::string& sig) {
    auto dev = decode_b64(device_sign_pub, 32);
    return dev && verify_ed25519(user_sign_pub, *dev, sig);
  }

  void send_enrolled(Response& res, int status, const std::string& user_id, const std::string& device_id) {
    nlohmann::ordered_json out;
    out["user_id"] = user_id;
    out["device_id"] = device_id;
    send_json(res, status, out);
  }

  Outcome<void> enroll_new_account(const Request& req, Response& res, bool self) {
    if (self && opt.mode != "single_user")
      return refuse(403, "forbidden", "self-enrolment is for single-user relays");
    if (!self && opt.mode != "multi_user") return refuse(403, "forbidden", "account creation is for multi-user relays");
    TRY(b, read_enroll(req, false));
    if (!authorized(b.user_sign_pub, b.device_sign_pub, b.authorized_sig))
      return refuse(400, "bad_signature", "authorized_sig does not verify");
    if (self) {
      TRY(n, store->user_count());
      if (n > 0) return refuse(409, "relay_already_claimed", "this relay already has a registered user");
    }
    TRY(existing, store->find_user_by_sign_pub(b.user_sign_pub));
    if (existing) return refuse(409, "account_exists", "an account with this key exists");
    UserRow u{sync::primitives::Uuid::random_v4().to_string(), b.user_sign_pub, b.user_kex_pub, 0};
    TRYV(store->create_user_with_device(
                     u, NewDevice{b.device_id, u.id, b.device_label, b.device_sign_pub, b.device_kex_pub}));
    spdlog::info("relay: account created");
    send_enrolled(res, 201, u.id, b.device_id);
    return {};
  }

  Outcome<void> recover(const Request& req, Response& res) {
    TRY(b, read_enroll(req, false));
    if (!authorized(b.user_sign_pub, b.device_sign_pub, b.authorized_sig))
      return refuse(400, "bad_signature", "authorized_sig does not verify");
    TRY(u, store->find_user_by_sign_pub(b.user_sign_pub));
    if (!u) return refuse(404, "not_found", "no account with this key");
    if (u->user_kex_pub != b.user_kex_pub) return refuse(400, "bad_request", "user_kex_pub does not match the account");
    TRYV(store->add_device(NewDevice{b.device_id, u->id, b.device_label, b.device_sign_pub, b.device_kex_pub}));
    send_enrolled(res, 200, u->id, b.device_id);
    return {};
  }

  Outcome<void> enroll_with_token(const Request& req, Response& res) {
    TRY(b, read_enroll(req, true));
    std::string th = hash_token(b.enrollment_token);
    TRY(user_id, store->take_token(th, now_ms()));
    auto finish = [&]() -> Outcome<void> {
      TRY(u, user_of(user_id));
      if (!authorized(u.user_sign_pub, b.device_sign_pub, b.authorized_sig))
        return refuse(400, "bad_signature", "authorized_sig does not verify under the account key");
      if (u.user_kex_pub != b.user_kex_pub) return refuse(400, "bad_request", "user_kex_pub does not match the account");
      TRYV(store->add_device(NewDevice{b.device_id, u.id, b.device_label, b.device_sign_pub, b.device_kex_pub}));
      send_enrolled(res, 200, u.id, b.device_id);
      return {};
    };
    auto r = finish();
    // A refused enrolment leaves the token usable, as if the request had never come.
    if (!r) (void)store->put_back_token(th);
    return r;
  }

  nlohmann::ordered_json device_json(const DeviceRow& d) {
    nlohmann::ordered_json o;
    o["id"] = d.id;
    o["label"] = d.label ? Json(*d.label) : Json(nullptr);
    o["created_at"] = d.created_at;
    o["revoked_at"] = d.revoked_at ? Json(*d.revoked_at) : Json(nullptr);
    o["device_kex_pub"] = d.device_kex_pub ? Json(*d.device_kex_pub) : Json(nullptr);
    o["device_sign_pub"] = d.device_sign_pub;
    return o;
  }

  Outcome<void> check_quota(const std::string& user_id, std::int64_t adding) {
    if (!opt.quota_cap) return {};
    TRY(used, store->used_bytes(user_id));
    if (used + adding > *opt.quota_cap) return refuse(413, "quota_exceeded", "storage quota exceeded");
    return {};
  }

  Outcome<void> post_ops(const Request& req, Response& res, const std::string& uid) {
    TRY(dev, check_headers(req, uid));
    TRY(obj, body_object(req));
    auto ops_it = obj.find("ops");
    if (ops_it == obj.end() || !ops_it->is_array()) return refuse(400, "bad_request", "ops must be an array");
    if (ops_it->size() > 500) return refuse(413, "too_large", "at most 500 entries per request");
    std::vector<OfferedEntry> entries;
    for (const auto& e : *ops_it) {
      if (!e.is_object()) return refuse(400, "bad_request", "an entry is not an object");
      OfferedEntry o;
      TRY(h, str_field(e, "blob_hash"));
      TRY(sz, i64_field(e, "blob_size"));
      TRY(d, str_field(e, "doc_id_ct"));
      TRY(k, str_field(e, "op_kind"));
      TRY(st, i64_field(e, "stream_id"));
      TRY(ep, i64_field(e, "epoch"));
      if (!encoding::is_lower_hex64(h)) return refuse(400, "bad_request", "blob_hash is not 64 lower-case hex digits");
      if (sz < 0 || sz > opt.max_blob_bytes) return refuse(413, "too_large", "blob_size out of range");
      if (k != "snapshot" && !is_op_kind(k)) return refuse(400, "bad_request", "op_kind is not an operation kind");
      if (st < INT32_MIN || st > INT32_MAX) return refuse(400, "bad_request", "stream_id out of range");
      if (d.size() > 1024) return refuse(400, "bad_request", "doc_id_ct too long");
      entries.push_back(OfferedEntry{h, sz, d, k, static_cast<std::int32_t>(st), ep});
    }
    TRY(r, store->offer_entries(uid, dev.id, entries, now_ms()));
    nlohmann::ordered_json out;
    out["need_upload"] = r.need_upload;
    out["ack"] = Json::array();
    for (const auto& [h, seq] : r.ack) {
      nlohmann::ordered_json a;
      a["blob_hash"] = h;
      a["user_seq"] = seq;
      out["ack"].push_back(a);
    }
    send_json(res, 200, out);
    return {};
  }

  Outcome<void> put_blob(const Request& req, Response& res, const std::string& uid, const std::string& hash) {
    TRY(dev, check_headers(req, uid));
    TRY(pending, store->find_pending(uid, hash));
    if (!pending) {
      TRY(seq, store->entry_seq(uid, hash));
      if (!seq) return refuse(404, "not_found", "no entry is waiting for this blob");
      nlohmann::ordered_json out;
      out["user_seq"] = *seq;
      send_json(res, 200, out);
      return {};
    }
    if (static_cast<std::int64_t>(req.body.size()) != pending->blob_size)
      return refuse(400, "hash_mismatch", "blob length differs from the announced blob_size");
    if (sync::primitives::blake3_hex(sync::primitives::as_bytes(req.body)) != hash)
      return refuse(400, "hash_mismatch", "blob does not hash to its name");
    TRYV(check_quota(uid, pending->blob_size));
    if (auto w = blobs.write(uid, hash, req.body); !w) {
      spdlog::error("relay: blob write failed: {}", w.error().message);
      return refuse(500, "internal", "could not store the blob");
    }
    TRY(seq, store->commit_pending(uid, hash, dev.id, now_ms()));
    hub.publish(uid, "op", "{\"user_seq\":" + std::to_string(seq) + "}");
    nlohmann::ordered_json out;
    out["user_seq"] = seq;
    send_json(res, 200, out);
    return {};
  }

  Outcome<void> get_ops(const Request& req, Response& res, const std::string& uid) {
    TRYV(check_headers(req, uid));
    auto param = [&](const char* k) -> Outcome<std::optional<std::int64_t>> {
      auto n = req.get_param_value_count(k);
      if (n == 0) return std::optional<std::int64_t>{};
      if (n > 1) return refuse(400, "bad_request", std::string("repeated query parameter ") + k);
      auto v = parse_i64(req.get_param_value(k));
      if (!v) return refuse(400, "bad_request", std::string("query parameter ") + k + " is not an integer");
      return std::optional<std::int64_t>(*v);
    };
    TRY(since, param("since"));
    TRY(limit, param("limit"));
    TRY(stream, param("stream"));
    std::int64_t lim = std::clamp<std::int64_t>(limit.value_or(100), 1, 1000);
    std::optional<std::int32_t> st;
    if (stream) {
      if (*stream < INT32_MIN || *stream > INT32_MAX) return refuse(400, "bad_request", "stream out of range");
      st = static_cast<std::int32_t>(*stream);
    }
    TRY(page, store->list_entries(uid, since.value_or(0), lim, st));
    nlohmann::ordered_json out;
    out["ops"] = Json::array();
    for (const auto& e : page.first) {
      nlohmann::ordered_json o;
      o["user_seq"] = e.user_seq;
      o["blob_hash"] = e.blob_hash;
      o["blob_size"] = e.blob_size;
      o["doc_id_ct"] = e.doc_id_ct;
      o["op_kind"] = e.op_kind;
      o["stream_id"] = e.stream_id;
      o["device_id"] = e.device_id;
      o["created_at"] = e.created_at;
      o["epoch"] = e.epoch;
      out["ops"].push_back(o);
    }
    out["has_more"] = page.second;
    send_json(res, 200, out);
    return {};
  }

  Outcome<void> get_blob(const Request& req, Response& res, const std::string& uid, const std::string& hash) {
    TRYV(check_headers(req, uid));
    TRY(seq, store->entry_seq(uid, hash));
    if (!seq) return refuse(404, "not_found", "no such blob");
    auto bytes = blobs.read(uid, hash);
    if (!bytes) return refuse(500, "internal", "could not read the blob");
    if (!*bytes) return refuse(404, "not_found", "no such blob");
    res.status = 200;
    res.set_content(std::move(**bytes), "application/octet-stream");
    return {};
  }

  Outcome<void> put_attachment(const Request& req, Response& res, const std::string& uid, const std::string& key) {
    TRYV(check_headers(req, uid));
    if (sync::primitives::blake3_hex(sync::primitives::as_bytes(req.body)) != key)
      return refuse(400, "hash_mismatch", "object does not hash to its key");
    TRY(old, store->object_size(uid, key));
    auto size = static_cast<std::int64_t>(req.body.size());
    TRYV(check_quota(uid, size - old.value_or(0)));
    if (auto w = objects.write(uid, key, req.body); !w) {
      spdlog::error("relay: object write failed: {}", w.error().message);
      return refuse(500, "internal", "could not store the object");
    }
    TRYV(store->put_object(uid, key, size));
    nlohmann::ordered_json out;
    out["stored_bytes"] = size;
    send_json(res, 200, out);
    return {};
  }

  Outcome<void> get_attachment(const Request& req, Response& res, const std::string& uid, const std::string& key) {
    TRYV(check_headers(req, uid));
    TRY(size, store->object_size(uid, key));
    if (!size) return refuse(404, "not_found", "no such object");
    auto bytes = objects.read(uid, key);
    if (!bytes || !*bytes) return refuse(404, "not_found", "no such object");
    res.status = 200;
    res.set_content(std::move(**bytes), "application/octet-stream");
    return {};
  }

  Outcome<void> delete_attachment(const Request& req, Response& res, const std::string& uid, const std::string& key) {
    TRYV(check_headers(req, uid));
    TRY(size, store->object_size(uid, key));
    if (size) {
      TRYV(store->delete_object(uid, key));
      objects.remove(uid, key);
    }
    nlohmann::ordered_json out;
    out["deleted"] = size.has_value();
    out["freed_bytes"] = size.value_or(0);
    send_json(res, 200, out);
    return {};
  }

  // ---- epochs --------------------------------------------------------------------------------

  Outcome<void> post_epoch(const Request& req, Response& res, const std::string& uid) {
    TRYV(check_headers(req, uid));
    TRY(obj, body_object(req));
    TRY(epoch, i64_field(obj, "epoch"));
    auto wk = obj.find("wrapped_keys");
    auto at = obj.find("attestations");
    if (wk == obj.end() || !wk->is_array() || at == obj.end() || !at->is_array())
      return refuse(400, "bad_request", "wrapped_keys and attestations must be arrays");
    std::vector<WrappedKeyIn> keys;
    for (const auto& k : *wk) {
      TRY(rid, str_field(k, "recipient_id"));
      TRY(w, str_field(k, "wrapped_es"));
      if (rid != "recovery" && !is_uuid_text(rid)) return refuse(400, "bad_request", "recipient_id is not a device id");
      if (!decode_b64(w, std::nullopt)) return refuse(400, "bad_request", "wrapped_es is not base64");
      keys.push_back({rid, w});
    }
    std::vector<AttestationIn> atts;
    for (const auto& a : *at) {
      TRY(did, str_field(a, "device_id"));
      TRY(sig, str_field(a, "authorized_sig"));
      if (!is_uuid_text(did)) return refuse(400, "bad_request", "attestation device_id is not a device id");
      if (!decode_b64(sig, 64)) return refuse(400, "bad_request", "authorized_sig is not 64 bytes of base64");
      atts.push_back({did, sig});
    }
    TRY(current, store->publish_epoch(uid, epoch, keys, atts, now_ms()));
    hub.publish(uid, "op", "{\"epoch\":" + std::to_string(current) + "}");
    nlohmann::ordered_json out;
    out["current_epoch"] = current;
    send_json(res, 200, out);
    return {};
  }

  Outcome<void> get_epoch_keys(const Request& req, Response& res, const std::string& uid, bool recovery) {
    TRY(dev, check_headers(req, uid));
    TRY(rows, store->wrapped_keys_for(uid, recovery ? std::string("recovery") : dev.id));
    nlohmann::ordered_json out;
    if (!recovery) {
      TRY(u, user_of(uid));
      TRY(rk, store->recovery_key(uid));
      out["current_epoch"] = u.current_epoch;
      out["recovery_kex_pub"] = rk ? Json(*rk) : Json(nullptr);
    }
    out["keys"] = Json::array();
    for (const auto& [e, w] : rows) {
      nlohmann::ordered_json r;
      r["epoch"] = e;
      r["wrapped_es"] = w;
      out["keys"].push_back(r);
    }
    send_json(res, 200, out);
    return {};
  }

  Outcome<void> put_recovery_key(const Request& req, Response& res, const std::string& uid) {
    TRYV(check_headers(req, uid));
    TRY(obj, body_object(req));
    TRY(pub, str_field(obj, "recovery_kex_pub"));
    if (!decode_b64(pub, 32)) return refuse(400, "bad_request", "recovery_kex_pub is not 32 bytes of base64");
    TRYV(store->set_recovery_key(uid, pub));
    res.status = 204;
    return {};
  }

  // ---- pairing -------------------------------------------------------------------------------

  Outcome<PairSession> live_session(const std::string& uid, const std::string& token) {
    if (!is_uuid_text(token)) return refuse(404, "pair_token_unknown", "unknown pair token");
    TRY(s, store->find_pair_session(token));
    if (!s || s->user_id != uid) return refuse(404, "pair_token_unknown", "unknown pair token");
    if (s->expires_at < now_ms() && s->status != "ready") return refuse(410, "expired", "pairing session expired");
    return std::move(*s);
  }

  std::string token_param(const Request& req) {
    return req.get_param_value_count("pair_token") == 1 ? req.get_param_value("pair_token") : std::string();
  }

  Outcome<void> pair_start(const Request& req, Response& res, const std::string& uid) {
    TRYV(check_headers(req, uid));
    TRY(obj, body_object(req));
    TRY(ttl, i64_field(obj, "ttl_seconds"));
    ttl = std::clamp<std::int64_t>(ttl, 60, 900);
    PairSession s;
    s.token = sync::primitives::Uuid::random_v4().to_string();
    s.user_id = uid;
    s.expires_at = now_ms() + ttl * 1000;
    TRYV(store->create_pair_session(s));
    nlohmann::ordered_json out;
    out["pair_token"] = s.token;
    out["expires_at"] = s.expires_at;
    send_json(res, 200, out);
    return {};
  }

  Outcome<void> pair_upload(const Request& req, Response& res, const std::string& uid) {
    TRY(obj, body_object(req));
    TRY(token, str_field(obj, "pair_token"));
    TRY(pub, str_field(obj, "ephemeral_pub"));
    TRY(mac, opt_str_field(obj, "mac"));
    if (auto w = unsigned_limit.take("t:" + token)) return std::unexpected(Refusal{429, "rate_limited", "too many requests", w});
    TRY(s, live_session(uid, token));
    if (s.status != "pending") return refuse(409, "pair_conflict", "pairing session already finalized");
    if (!decode_b64(pub, 32)) return refuse(400, "bad_request", "ephemeral_pub is not 32 bytes of base64");
    if (mac && mac->size() > 256) return refuse(400, "bad_request", "mac too long");
    TRY(first, store->set_pair_ephemeral(token, pub, mac));
    if (!first) return refuse(409, "pair_conflict", "an ephemeral key was already uploaded");
    res.status = 204;
    return {};
  }

  Outcome<void> pair_ephemeral(const Request& req, Response& res, const std::string& uid) {
    TRYV(check_headers(req, uid));
    TRY(s, live_session(uid, token_param(req)));
    if (!s.ephemeral_pub) return refuse(404, "pair_not_ready", "no ephemeral key uploaded yet");
    nlohmann::ordered_json out;
    out["ephemeral_pub"] = *s.ephemeral_pub;
    if (s.mac) out["mac"] = *s.mac;
    send_json(res, 200, out);
    return {};
  }

  Outcome<void> pair_post_wrapped(const Request& req, Response& res, const std::string& uid) {
    TRYV(check_headers(req, uid));
    TRY(obj, body_object(req));
    TRY(token, str_field(obj, "pair_token"));
    TRY(wrapped, str_field(obj, "wrapped"));
    TRY(s, live_session(uid, token));
    if (s.status != "pending") return refuse(409, "pair_conflict", "pairing session already finalized");
    if (!s.ephemeral_pub) return refuse(404, "pair_not_ready", "no ephemeral key uploaded yet");
    auto bytes = decode_b64(wrapped, std::nullopt);
    if (!bytes) return refuse(400, "bad_request", "wrapped is not base64");
    if (static_cast<std::int64_t>(bytes->size()) > kMaxWrappedBundleBytes)
      return refuse(413, "too_large", "wrapped bundle too large");
    TRYV(store->set_pair_wrapped(token, wrapped));
    res.status = 204;
    return {};
  }

  Outcome<void> pair_finalize(const Request& req, Response& res, const std::string& uid) {
    TRYV(check_headers(req, uid));
    TRY(obj, body_object(req));
    TRY(token, str_field(obj, "pair_token"));
    TRY(dsign, str_field(obj, "device_sign_pub"));
    TRY(did, str_field(obj, "device_id"));
    TRY(label, str_field(obj, "device_label"));
    TRY(sig, str_field(obj, "authorized_sig"));
    auto sas = obj.find("sas_confirmed");
    if (sas == obj.end() || !sas->is_boolean() || !sas->get<bool>())
      return refuse(400, "bad_request", "sas_confirmed must be true");
    TRY(s, live_session(uid, token));
    if (s.status != "pending") return refuse(409, "pair_conflict", "pairing session already finalized");
    if (!s.wrapped) return refuse(404, "pair_not_ready", "no wrapped bundle deposited yet");
    if (!is_uuid_text(did)) return refuse(400, "bad_request", "device_id is not a lower-case UUID");
    if (!decode_b64(dsign, 32)) return refuse(400, "bad_request", "device_sign_pub is not 32 bytes of base64");
    TRY(u, user_of(uid));
    if (!authorized(u.user_sign_pub, dsign, sig))
      return refuse(400, "bad_signature", "authorized_sig does not verify under the account key");
    TRYV(store->finalize_pair(token, NewDevice{did, uid, label, dsign, std::nullopt}));
    res.status = 204;
    return {};
  }

  Outcome<void> pair_get_wrapped(const Request& req, Response& res, const std::string& uid) {
    TRY(s, live_session(uid, token_param(req)));
    if (!s.wrapped) return refuse(404, "pair_not_ready", "no wrapped bundle deposited yet");
    nlohmann::ordered_json out;
    out["wrapped"] = *s.wrapped;
    send_json(res, 200, out);
    return {};
  }

  Outcome<void> pair_status(const Request& req, Response& res, const std::string& uid) {
    std::string token = token_param(req);
    if (!is_uuid_text(token)) return refuse(404, "pair_token_unknown", "unknown pair token");
    TRY(s, store->find_pair_session(token));
    if (!s || s->user_id != uid) return refuse(404, "pair_token_unknown", "unknown pair token");
    nlohmann::ordered_json out;
    if (s->status == "ready") {
      out["status"] = "ready";
      out["device_id"] = s->device_id ? Json(*s->device_id) : Json(nullptr);
      out["user_id"] = uid;
    } else {
      out["status"] = s->expires_at < now_ms() ? "expired" : "pending";
    }
    send_json(res, 200, out);
    return {};
  }

  // ---- devices, quota, account ---------------------------------------------------------------

  Outcome<void> list_devices(const Request& req, Response& res, const std::string& uid) {
    TRYV(check_headers(req, uid));
    TRY(rows, store->list_devices(uid));
    nlohmann::ordered_json out;
    out["devices"] = Json::array();
    for (const auto& d : rows) out["devices"].push_back(device_json(d));
    send_json(res, 200, out);
    return {};
  }

  Outcome<void> revoke_device(const Request& req, Response& res, const std::string& uid, const std::string& target) {
    TRYV(check_headers(req, uid));
    TRY(d, store->find_device(target));
    if (!d || d->user_id != uid) return refuse(404, "not_found", "unknown device");
    TRY(changed, store->revoke_device(uid, target));
    if (changed) spdlog::info("relay: device revoked");
    hub.close_device(uid, target, "device_revoked");
    res.status = 204;
    return {};
  }

  Outcome<void> put_kex(const Request& req, Response& res, const std::string& uid, const std::string& target) {
    TRY(dev, check_headers(req, uid));
    if (dev.id != target) return refuse(403, "forbidden", "a device publishes only its own key");
    TRY(obj, body_object(req));
    TRY(pub, str_field(obj, "device_kex_pub"));
    if (!decode_b64(pub, 32)) return refuse(400, "bad_request", "device_kex_pub is not 32 bytes of base64");
    TRYV(store->set_device_kex(target, pub));
    res.status = 204;
    return {};
  }

  Outcome<void> quota(const Request& req, Response& res, const std::string& uid) {
    TRYV(check_headers(req, uid));
    TRY(used, store->used_bytes(uid));
    nlohmann::ordered_json out;
    out["used"] = used;
    out["cap"] = opt.quota_cap ? Json(*opt.quota_cap) : Json(nullptr);
    out["tier"] = opt.quota_cap ? "capped" : "unlimited";
    send_json(res, 200, out);
    return {};
  }

  Outcome<void> email_status(const Request& req, Response& res) {
    TRY(dev, check_headers(req, std::nullopt));
    TRY(e, store->email_status(dev.user_id));
    nlohmann::ordered_json out;
    out["email"] = e.email ? Json(*e.email) : Json(nullptr);
    out["verified"] = e.verified;
    send_json(res, 200, out);
    return {};
  }

  Outcome<void> set_email(const Request& req, Response& res) {
    TRY(dev, check_headers(req, std::nullopt));
    if (!opt.account_email) return refuse(403, "endpoint_disabled", "account e-mail is turned off on this relay");
    TRY(obj, body_object(req));
    TRY(email, str_field(obj, "email"));
    TRY(password, str_field(obj, "password"));
    auto at = email.find('@');
    if (email.size() > 254 || at == std::string::npos || at == 0 || at + 1 >= email.size() ||
        email.find_first_of(" \t\r\n<>") != std::string::npos)
      return refuse(400, "bad_email", "not an e-mail address");
    if (password.size() < 8 || password.size() > 1024) return refuse(400, "bad_password", "password must have 8 to 1024 bytes");
    char hash[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(hash, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
      return refuse(503, "busy", "could not hash the password");
    std::string token = sync::primitives::Uuid::random_v4().to_string();
    TRYV(store->set_email(dev.user_id, email, hash, hash_token(token)));
    // The mail sink is a spool folder: one file per message, picked up by the operator's mailer.
    std::error_code ec;
    std::filesystem::create_directories(opt.data_dir / "mail", ec);
    ContentFiles spool(opt.data_dir);
    if (auto w = spool.write("mail", sync::primitives::Uuid::random_v4().to_string() + ".eml",
                             "To: " + email + "\r\nSubject: Confirm your e-mail address\r\n\r\n" + opt.prefix +
                                 "/v1/account/verify-email?token=" + token + "\r\n");
        !w)
      return refuse(502, "mail_failed", "could not queue the confirmation mail");
    res.status = 204;
    return {};
  }

  Outcome<void> verify_email(const Request& req, Response& res) {
    std::string token = req.get_param_value("token");
    if (!is_uuid_text(token)) return refuse(404, "not_found", "unknown confirmation link");
    TRY(okv, store->verify_email(hash_token(token)));
    if (!okv) return refuse(404, "not_found", "unknown confirmation link");
    res.status = 200;
    res.set_content("e-mail address confirmed\n", "text/plain");
    return {};
  }

  Outcome<void> delete_user(const Request& req, Response& res, const std::string& uid) {
    TRYV(check_headers(req, uid));
    if (!opt.account_deletion) return refuse(403, "endpoint_disabled", "account deletion is turned off on this relay");
    TRYV(store->delete_user(uid));
    blobs.remove_user(uid);
    objects.remove_user(uid);
    hub.publish(uid, "closed", "account_deleted");
    spdlog::info("relay: account deleted");
    res.status = 204;
    return {};
  }

  // ---- live stream ---------------------------------------------------------------------------

  Outcome<void> live(const Request& req, Response& res, const std::string& uid) {
    auto target = signed_target(req);
    if (!target) return refuse(404, "not_found", "no such endpoint");
    auto cut = target->find("&sig=");
    if (cut == std::string::npos) return refuse(401, "bad_signature", "missing sig");
    for (const char* k : {"device_id", "timestamp", "nonce", "sig"})
      if (req.get_param_value_count(k) != 1) return refuse(401, "bad_signature", std::string("missing ") + k);
    Signed s{req.get_param_value("device_id"), req.get_param_value("timestamp"), req.get_param_value("nonce"),
             req.get_param_value("sig")};
    TRY(dev, check_signed(req, uid, target->substr(0, cut), s));
    auto sub = hub.subscribe(uid, dev.id);
    auto ping = std::chrono::seconds(opt.ping_seconds);
    res.status = 200;
    res.set_header("Cache-Control", "no-cache");
    auto first = std::make_shared<bool>(true);
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, sub, ping, first](std::size_t, httplib::DataSink& sink) {
          if (*first) {
            *first = false;
            static const std::string hello = ": connected\n\n";
            return sink.write(hello.data(), hello.size());
          }
          if (stopping) {
            static const std::string bye = "event: closed\ndata: shutdown\n\n";
            sink.write(bye.data(), bye.size());
            sink.done();
            return true;
          }
          auto ev = sub->next(ping);
          std::string text = ev ? "event: " + ev->name + "\ndata: " + ev->data + "\n\n" : "event: ping\ndata: \n\n";
          if (!sink.write(text.data(), text.size())) return false;
          if (ev && ev->name == "closed") sink.done();
          return true;
        },
        [this, sub](bool) { hub.unsubscribe(sub); });
    return {};
  }

  // ---- wiring --------------------------------------------------------------------------------

  void install_routes() {
    const std::string U = std::string("/v1/users/") + kUuid;
    http->set_pre_routing_handler([this](const Request& req, Response& res) { return pre_route(req, res); });
    http->set_error_handler([](const Request&, Response& res) {
      if (res.body.empty()) send_refusal(res, Refusal{res.status, res.status == 404 ? "not_found" : "bad_request",
                                                      res.status == 404 ? "no such endpoint" : "request refused",
                                                      std::nullopt});
    });
    route("GET", "/healthz", [this](const Request&, Response& res) -> Outcome<void> {
      nlohmann::ordered_json out;
      out["status"] = "ok";
      out["mode"] = opt.mode;
      send_json(res, 200, out);
      return {};
    });
    route("POST", "/v1/devices/init",
          [this](const Request& q, Response& s) { return enroll_new_account(q, s, false); });
    route("POST", "/v1/devices/self-enroll",
          [this](const Request& q, Response& s) { return enroll_new_account(q, s, true); });
    route("POST", "/v1/devices/recover", [this](const Request& q, Response& s) { return recover(q, s); });
    route("POST", "/v1/devices/enroll", [this](const Request& q, Response& s) { return enroll_with_token(q, s); });

    route("POST", U + "/ops", [this](const Request& q, Response& s) { return post_ops(q, s, q.matches[1]); });
    route("GET", U + "/ops", [this](const Request& q, Response& s) { return get_ops(q, s, q.matches[1]); });
    route("PUT", U + "/blobs/" + kHex64,
          [this](const Request& q, Response& s) { return put_blob(q, s, q.matches[1], q.matches[2]); });
    route("GET", U + "/blobs/" + kHex64,
          [this](const Request& q, Response& s) { return get_blob(q, s, q.matches[1], q.matches[2]); });
    route("PUT", U + "/attachments/" + kHex64,
          [this](const Request& q, Response& s) { return put_attachment(q, s, q.matches[1], q.matches[2]); });
    route("GET", U + "/attachments/" + kHex64,
          [this](const Request& q, Response& s) { return get_attachment(q, s, q.matches[1], q.matches[2]); });
    route("DELETE", U + "/attachments/" + kHex64,
          [this](const Request& q, Response& s) { return delete_attachment(q, s, q.matches[1], q.matches[2]); });

    route("POST", U + "/epochs", [this](const Request& q, Response& s) { return post_epoch(q, s, q.matches[1]); });
    route("GET", U + "/epochs/keys",
          [this](const Request& q, Response& s) { return get_epoch_keys(q, s, q.matches[1], false); });
    route("GET", U + "/epochs/recovery-keys",
          [this](const Request& q, Response& s) { return get_epoch_keys(q, s, q.matches[1], true); });
    route("PUT", U + "/recovery-key", [this](const Request& q, Response& s) { return put_recovery_key(q, s, q.matches[1]); });

    route("POST", U + "/devices/pair/start", [this](const Request& q, Response& s) { return pair_start(q, s, q.matches[1]); });
    route("POST", U + "/devices/pair/upload", [this](const Request& q, Response& s) { return pair_upload(q, s, q.matches[1]); });
    route("GET", U + "/devices/pair/ephemeral",
          [this](const Request& q, Response& s) { return pair_ephemeral(q, s, q.matches[1]); });
    route("POST", U + "/devices/pair/wrapped",
          [this](const Request& q, Response& s) { return pair_post_wrapped(q, s, q.matches[1]); });
    route("GET", U + "/devices/pair/wrapped",
          [this](const Request& q, Response& s) { return pair_get_wrapped(q, s, q.matches[1]); });
    route("POST", U + "/devices/pair/finalize",
          [this](const Request& q, Response& s) { return pair_finalize(q, s, q.matches[1]); });
    route("GET", U + "/devices/pair/status", [this](const Request& q, Response& s) { return pair_status(q, s, q.matches[1]); });

    route("GET", U + "/devices", [this](const Request& q, Response& s) { return list_devices(q, s, q.matches[1]); });
    route("DELETE", U + "/devices/" + kUuid,
          [this](const Request& q, Response& s) { return revoke_device(q, s, q.matches[1], q.matches[2]); });
    route("PUT", U + "/devices/" + kUuid + "/kex",
          [this](const Request& q, Response& s) { return put_kex(q, s, q.matches[1], q.matches[2]); });
    route("GET", U + "/quota", [this](const Request& q, Response& s) { return quota(q, s, q.matches[1]); });
    route("DELETE", U, [this](const Request& q, Response& s) { return delete_user(q, s, q.matches[1]); });
    route("GET", "/v1/account/email-status", [this](const Request& q, Response& s) { return email_status(q, s); });
    route("POST", "/v1/account/email", [this](const Request& q, Response& s) { return set_email(q, s); });
    route("GET", "/v1/account/verify-email", [this](const Request& q, Response& s) { return verify_email(q, s); });
    route("GET", U + "/live", [this](const Request& q, Response& s) { return live(q, s, q.matches[1]); });
  }
};

Server::Server(Options options, std::unique_ptr<Store> store)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(store))) {
  auto& o = impl_->opt;
  if (o.tls_cert && o.tls_key) {
    impl_->http = std::make_unique<httplib::SSLServer>(o.tls_cert->c_str(), o.tls_key->c_str());
  } else {
    impl_->http = std::make_unique<httplib::Server>();
  }
  int threads = o.threads;
  impl_->http->new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<std::size_t>(threads)); };
  // Headers and body go out in separate writes: without TCP_NODELAY a kept-alive connection waits
  // on the peer's delayed ACK for every answer.
  impl_->http->set_tcp_nodelay(true);
  impl_->http->set_keep_alive_max_count(100000);
  impl_->http->set_keep_alive_timeout(5);
  impl_->http->set_read_timeout(30);
  impl_->http->set_write_timeout(30);
  impl_->http->set_payload_max_length(static_cast<std::size_t>(std::max(o.max_blob_bytes, kMaxObjectBytes)) + 1);
  impl_->install_routes();
}

Server::~Server() = default;

int Server::bind() {
  auto& o = impl_->opt;
  if (!o.tls_cert && !is_loopback_host(o.host)) {
    spdlog::error("relay: plain HTTP is allowed only on a loopback address; give --tls-cert and --tls-key");
    return -1;
  }
  if (!impl_->http->is_valid()) {
    spdlog::error("relay: the TLS certificate or key could not be loaded");
    return -1;
  }
  if (o.port == 0) return impl_->http->bind_to_any_port(o.host);
  return impl_->http->bind_to_port(o.host, o.port) ? o.port : -1;
}

void Server::run() { impl_->http->listen_after_bind(); }

void Server::stop() {
  impl_->stopping = true;
  impl_->hub.close_all("shutdown");
  impl_->http->stop();
}

}  // namespace velbrin::relay
