/*
 * Turns an account's keys into a JSON record and back, encrypts that record to one X25519 key with
 * age, and computes the short code and HMAC proof used while pairing. Going out, from_user_keys
 * starts a bundle, the builders add device and epoch secrets, and seal_key_bundle serialises and
 * encrypts it. Coming in, open_key_bundle decrypts and hands the text to parse_key_bundle, which
 * checks only JSON shape. Base64, key lengths and UUIDs are checked later, by the accessor that
 * needs them. user_keys consumes the bundle, so device_identity and epoch_secrets have to be
 * called before it.
 */
#include "sync/key_bundle.h"

#include "encoding/base64.h"
#include "json/parse.h"
#include "json/read.h"
#include "sync/primitives/age.h"
#include "sync/primitives/hash.h"
#include "sync/primitives/labels.h"
#include "sync/primitives/random.h"

namespace velbrin::sync::pairing {
namespace {

namespace age = primitives::age;
using primitives::SecretArray;
using primitives::SecretBytes;

constexpr const char* kRecord = "struct KeyBundle";

// The base64 text is as secret as the bytes, so it goes straight into a SecretString and no plain
// string stays behind in a variable.
SecretString b64(std::span<const std::uint8_t> bytes) { return SecretString(encoding::base64_encode(bytes)); }

// The field rule: padded base64 of exactly 32 bytes.
Result<Key32> decode_field(std::string_view name, const SecretString& text) {
  // Sized from the text rather than fixed at 32, so that an overlong field still decodes and can
  // be reported with its real length.
  SecretBytes buf(encoding::base64_max_decoded_size(text.str().size()));
  auto n = encoding::base64_decode_strict_into(text.str(), buf.span());
  if (!n) return fail("bundle field " + std::string(name) + " not base64: " + n.error().message);
  // The decoded count decides, since the text length cannot: 31 and 32 bytes both encode to 44
  // characters. The check also guards the fixed 32-byte span below, which would read past a
  // shorter result.
  if (*n != 32) return fail("bundle field " + std::string(name) + " is " + std::to_string(*n) + " bytes, expected 32");
  return Key32(std::span<const std::uint8_t, 32>(buf.data(), 32));
}

// Overwrites every string inside a parsed document before it is released.
void wipe_json(nlohmann::json& v) {
  if (v.is_string()) {
    // Taken by reference so that the document's own buffer is overwritten and not a copy of it.
    primitives::wipe_string(v.get_ref<std::string&>());
  } else if (v.is_structured()) {
    // Iterating an object visits its values, so member names stay untouched. The recursion is what
    // reaches the secrets nested in the epoch_secrets array.
    for (auto& child : v) wipe_json(child);
  }
}

// The key is copied as it stands and so must need no JSON escaping; the value is quoted and
// escaped by dump(). Pass first for the member right after the opening brace, or the output starts
// with a comma.
void append_field(std::string& out, const char* key, const std::string& value, bool first = false) {
  if (!first) out.push_back(',');
  out += "\"";
  out += key;
  out += "\":";
  out += nlohmann::json(value).dump();
}

}  // namespace

// UserKeys may lack a user id, as freshly derived ones do, but a bundle may not. The device fields
// stay empty, which device_identity() reads as no device.
Result<KeyBundle> KeyBundle::from_user_keys(const keys::UserKeys& user) {
  if (!user.user_id) return fail("user_keys.user_id must be set before wrapping bundle");
  KeyBundle b;
  b.user_id = user.user_id->to_string();
  b.user_sign_priv = b64(user.user_sign.seed().span());
  b.user_kex_priv = b64(user.user_kex.span());
  b.content_master_key = b64(user.content_master_key.span());
  b.meta_key = b64(user.meta_key.span());
  return b;
}

KeyBundle KeyBundle::with_device(std::span<const std::uint8_t, 32> device_sign_seed, const Uuid& id) && {
  device_sign_priv = b64(device_sign_seed);
  device_id = id.to_string();
  // Inside the function *this is an lvalue even though the method is called on an rvalue, so
  // without std::move the secrets would be copied.
  return std::move(*this);
}

KeyBundle KeyBundle::with_epoch_secrets(const std::vector<EpochSecret>& secrets) && {
  // A second call replaces the list instead of adding to it. Epochs are not checked here, but
  // epoch_secrets() refuses those below 1 when the bundle is read.
  epoch_secret_texts.clear();
  for (const auto& s : secrets) epoch_secret_texts.push_back({s.epoch, b64(s.secret.span())});
  return std::move(*this);
}

// The result is a plain std::string with the keys in readable form, so the caller takes over
// wiping it, as seal_key_bundle does with a SecretString. Unset device fields are written as empty
// strings, not left out.
std::string KeyBundle::to_json() const {
  std::string out = "{";
  append_field(out, "user_sign_priv", user_sign_priv.str(), true);
  append_field(out, "user_kex_priv", user_kex_priv.str());
  append_field(out, "content_master_key", content_master_key.str());
  append_field(out, "meta_key", meta_key.str());
  append_field(out, "user_id", user_id);
  append_field(out, "device_sign_priv", device_sign_priv.str());
  append_field(out, "device_id", device_id);
  if (!epoch_secret_texts.empty()) {
    out += ",\"epoch_secrets\":[";
    for (std::size_t i = 0; i < epoch_secret_texts.size(); ++i) {
      if (i) out.push_back(',');
      // The epoch is a bare number, because the parser reads it as an integer. The secret is not
      // escaped, which suits the base64 text with_epoch_secrets makes: its alphabet has no
      // character that JSON escapes.
      out += "{\"epoch\":" + std::to_string(epoch_secret_texts[i].epoch) + ",\"secret\":\"" +
             epoch_secret_texts[i].secret.str() + "\"}";
    }
    out += "]";
  }
  out += "}";
  return out;
}

Result<KeyBundle> parse_key_bundle(std::span<const std::uint8_t> text) {
  auto doc = json::parse_strict(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
  if (!doc) return fail(doc.error());
  // Wipes the document on each return below, errors included. It is declared after doc and so
  // destroyed before it, while the strings still exist.
  struct Wiper {
    nlohmann::json& v;
    ~Wiper() { wipe_json(v); }
  } wiper{*doc};
  auto f = json::Fields::of(*doc, kRecord);
  if (!f) return fail(f.error());
  KeyBundle b;
  // Pairs each member name with the field of b that receives it. The loop stops at the first
  // problem, so table order decides which one is reported: a record with only user_sign_priv fails
  // on user_kex_priv.
  struct Req {
    const char* key;
    std::string* out;
  } required[] = {{"user_sign_priv", &b.user_sign_priv.mutable_str()},
                  {"user_kex_priv", &b.user_kex_priv.mutable_str()},
                  {"content_master_key", &b.content_master_key.mutable_str()},
                  {"meta_key", &b.meta_key.mutable_str()},
                  {"user_id", &b.user_id}};
  for (const auto& r : required) {
    auto v = f->get(r.key);
    if (!v) return fail(v.error());
    if (!(*v)->is_string()) {
      return fail("invalid type: " + json::describe(**v) + ", expected a string (field `" + r.key + "`)");
    }
    *r.out = (*v)->get_ref<const std::string&>();
  }
  // An absent member leaves its field empty, the same state as an empty string. One that is
  // present must be a string, so a device_id of 5 is refused.
  struct Opt {
    const char* key;
    std::string* out;
  } optional[] = {{"device_sign_priv", &b.device_sign_priv.mutable_str()}, {"device_id", &b.device_id}};
  for (const auto& o : optional) {
    if (!f->has(o.key)) continue;
    // has() has just found the member, so the result of get() is used without a check.
    auto v = f->get(o.key);
    if (!(*v)->is_string()) {
      return fail("invalid type: " + json::describe(**v) + ", expected a string (field `" + o.key + "`)");
    }
    *o.out = (*v)->get_ref<const std::string&>();
  }
  if (f->has("epoch_secrets")) {
    const nlohmann::json& list = **f->get("epoch_secrets");
    // An explicit null counts as no epoch secrets; any other value that is not an array is an
    // error.
    if (!list.is_null()) {
      if (!list.is_array()) {
        return fail("invalid type: " + json::describe(list) + ", expected a sequence (field `epoch_secrets`)");
      }
      for (const auto& item : list) {
        auto e = json::Fields::of(item, "struct EpochSecret");
        if (!e) return fail(e.error());
        auto epoch = e->i64("epoch");
        if (!epoch) return fail(epoch.error());
        auto sv = e->get("secret");
        if (!sv) return fail(sv.error());
        if (!(*sv)->is_string()) {
          return fail("invalid type: " + json::describe(**sv) + ", expected a string (field `secret`)");
        }
        b.epoch_secret_texts.push_back({*epoch, SecretString((*sv)->get_ref<const std::string&>())});
      }
    }
  }
  return b;
}

Result<std::optional<DeviceIdentity>> KeyBundle::device_identity() const {
  // A missing half means no identity, which is a success with an empty optional. Once both are
  // filled in, a bad UUID or seed is an error instead.
  if (device_sign_priv.str().empty() || device_id.empty()) return std::optional<DeviceIdentity>{};
  auto id = Uuid::parse(device_id);
  if (!id) return fail("bundle device_id is not a UUID: " + id.error().message);
  auto seed = decode_field("device_sign_priv", device_sign_priv);
  if (!seed) return fail(seed.error());
  return std::optional<DeviceIdentity>(DeviceIdentity{*seed, *id});
}

Result<std::vector<EpochSecret>> KeyBundle::epoch_secrets() const {
  std::vector<EpochSecret> out;
  for (const auto& t : epoch_secret_texts) {
    // Bundled epochs start at 1. One bad entry fails the whole call, so a caller never gets a
    // partial list.
    if (t.epoch < 1) return fail("bundle epoch secret for epoch " + std::to_string(t.epoch) + " is out of range");
    auto k = decode_field("epoch_secrets", t.secret);
    if (!k) return fail(k.error());
    out.push_back({t.epoch, *k});
  }
  return out;
}

Result<keys::UserKeys> KeyBundle::user_keys() && {
  // The move happens before any check, so a failed call uses up the bundle too and cannot be
  // repeated on it.
  KeyBundle consumed = std::move(*this);  // destroyed, and so wiped, on every path
  auto id = Uuid::parse(consumed.user_id);
  if (!id) return fail("bundle user_id is not a UUID: " + id.error().message);
  auto sign = decode_field("user_sign_priv", consumed.user_sign_priv);
  if (!sign) return fail(sign.error());
  auto kex = decode_field("user_kex_priv", consumed.user_kex_priv);
  if (!kex) return fail(kex.error());
  auto content = decode_field("content_master_key", consumed.content_master_key);
  if (!content) return fail(content.error());
  auto meta = decode_field("meta_key", consumed.meta_key);
  if (!meta) return fail(meta.error());
  // The three Key32 values share a type, so the compiler would not notice a swap: they must follow
  // the member order of UserKeys. The signing key is rebuilt from its 32-byte seed.
  return keys::UserKeys{primitives::Ed25519SigningKey::from_seed(sign->span()), *kex, *content, *meta, *id};
}

Result<std::vector<std::uint8_t>> seal_key_bundle(const KeyBundle& bundle,
                                                  std::span<const std::uint8_t, 32> recipient_pub) {
  // Takes ownership of the readable JSON at once, so that it is wiped on the error returns as
  // well.
  SecretString json(bundle.to_json());
  // The age parser takes a recipient in its text form, so the raw public key is encoded first and
  // then parsed back.
  auto text = age::recipient_text(recipient_pub);
  if (!text) return fail("bech32 encode of recipient failed: " + text.error().message);
  auto recipient = age::parse_recipient(*text);
  if (!recipient) return fail("recipient parse failed: " + recipient.error().message);
  auto writer = age::Writer::open(*recipient);
  if (!writer) return fail("age wrap setup: " + writer.error().message);
  if (auto st = writer->write(primitives::as_bytes(json.str())); !st) return fail("age write: " + st.error().message);
  auto file = writer->finish();
  if (!file) return fail("age finish: " + file.error().message);
  return file;
}

Result<KeyBundle> open_key_bundle(std::span<const std::uint8_t> sealed,
                                  std::span<const std::uint8_t, 32> recipient_secret) {
  auto text = age::identity_text(recipient_secret);
  if (!text) return fail("bech32 encode of identity failed: " + text.error().message);
  // This text is the private key in another spelling, so it gets the same wiping as the key.
  SecretString identity_text(std::move(*text));
  auto identity = age::parse_identity(identity_text.str());
  if (!identity) return fail("identity parse failed: " + identity.error().message);
  auto reader = age::Reader::open(sealed);
  if (!reader) return fail("age decryptor setup: " + reader.error().message);
  // Checked before unwrapping, so that a valid age file of the wrong kind gets its own message and
  // not a general decryption failure.
  if (reader->is_passphrase()) return fail("bundle is passphrase-encrypted, not x25519-recipient");
  // A key that does not match fails here, at the header; damage to the encrypted payload shows
  // only in read_all below.
  if (auto st = reader->unwrap(*identity); !st) return fail("age decrypt: " + st.error().message);
  auto plain = reader->read_all();  // SecretBytes: wiped when released, whatever the outcome
  if (!plain) return fail("age read: " + plain.error().message);
  auto bundle = parse_key_bundle(plain->span());
  if (!bundle) return fail("bundle JSON parse: " + bundle.error().message);
  return bundle;
}

// Both devices must build the same bytes. to_string() gives one spelling of the token however it
// was typed, and the parts have fixed lengths: a 16-byte label, 36 characters, the newline and 44
// characters of base64 make 97.
std::string pair_sas_message(const Uuid& pair_token, std::span<const std::uint8_t, 32> ephemeral_pub) {
  std::string msg(labels::kPairSas);
  msg += pair_token.to_string();
  msg.push_back('\n');
  msg += encoding::base64_encode(ephemeral_pub);
  return msg;
}

std::string compute_pair_sas(const Uuid& pair_token, std::span<const std::uint8_t, 32> ephemeral_pub) {
  const std::string msg = pair_sas_message(pair_token, ephemeral_pub);
  const auto h = primitives::blake3(primitives::as_bytes(msg));
  // Reads the first four hash bytes as a little-endian number with shifts, so the code does not
  // depend on the machine's byte order. Bytes 40 e2 01 00 give 0x0001e240, which is 123456.
  const std::uint32_t v = std::uint32_t{h[0]} | (std::uint32_t{h[1]} << 8) | (std::uint32_t{h[2]} << 16) |
                          (std::uint32_t{h[3]} << 24);
  std::string digits = std::to_string(v % 1000000);
  // The remainder has one to six digits, so the subtraction cannot wrap. With v = 5000042 it is
  // 42, and four zeros in front make 000042.
  return std::string(6 - digits.size(), '0') + digits;
}

Key32 generate_pair_secret() {
  Key32 k;
  primitives::random_bytes(k.span());
  return k;
}

std::array<std::uint8_t, 32> compute_pair_proof(const Key32& pair_secret, const Uuid& pair_token,
                                                std::span<const std::uint8_t, 32> ephemeral_pub) {
  std::string msg(labels::kPairProof);
  msg += pair_token.to_string();
  // The proof takes the raw 32 key bytes, unlike the comparison code, which takes their base64
  // text. Both devices must keep to this or no proof will match.
  msg.append(reinterpret_cast<const char*>(ephemeral_pub.data()), ephemeral_pub.size());
  return primitives::hmac_sha256(pair_secret.span(), primitives::as_bytes(msg));
}

bool verify_pair_proof(const Key32& pair_secret, const Uuid& pair_token,
                       std::span<const std::uint8_t, 32> ephemeral_pub, std::span<const std::uint8_t> proof) {
  const auto expect = compute_pair_proof(pair_secret, pair_token, ephemeral_pub);
  // Constant-time comparison keeps the response time from telling how many leading bytes of a
  // guess were right. A proof of another length does not match.
  return primitives::equal_constant_time(expect, proof);
}

Result<Key32> decode_pair_secret(std::string_view text) {
  auto d = encoding::base64_decode_strict(text);
  if (!d) return fail("pair secret not base64: " + d.error().message);
  if (d->size() != 32) {
    // The strict decoder returns an ordinary buffer, so it is wiped by hand on both paths. Wiping
    // overwrites the bytes but leaves the size, which the message below still needs.
    primitives::secure_wipe(d->data(), d->size());
    return fail("pair secret is " + std::to_string(d->size()) + " bytes, expected 32");
  }
  Key32 k(std::span<const std::uint8_t, 32>(d->data(), 32));
  // Must come after k has been built from the buffer, or the key would be read from wiped bytes.
  primitives::secure_wipe(d->data(), d->size());
  return k;
}

}  // namespace velbrin::sync::pairing
