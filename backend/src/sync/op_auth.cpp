/*
 * Seals an operation together with proof of its author, and opens and checks it again. Sealing
 * signs the operation with the device key, signs the device's public key with the user key, puts
 * both signatures in a JSON record and encrypts that. Opening reverses the encryption and decoding
 * but verifies no signature, so a caller that needs the author confirmed must pass the result to
 * check_author. A body that is not such a record still opens, as a payload without an author.
 */
#include "sync/op_auth.h"

#include <cstdio>

#include "encoding/base64.h"
#include "json/parse.h"
#include "json/read.h"
#include "sync/primitives/ed25519.h"
#include "sync/primitives/uuid.h"

namespace velbrin::sync::op_auth {
namespace {

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += buf;
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

constexpr const char* kRecord = "struct AuthoredEnvelope";

// The decoded length must be exactly N, and out is written only on success.
template <std::size_t N>
bool decode_fixed(const std::string& text, std::array<std::uint8_t, N>& out) {
  auto d = encoding::base64_decode_strict(text);
  if (!d || d->size() != N) return false;
  std::copy(d->begin(), d->end(), out.begin());
  return true;
}

}  // namespace

// Only the member that belongs to the kind is printed: the envelope error for Decrypt, the text
// for Malformed.
std::string OpenError::debug() const {
  if (kind == Kind::Decrypt) return "Decrypt(" + std::string(envelope::debug_name(envelope)) + ")";
  return "Malformed(" + debug_quoted(text) + ")";
}

std::string write_authored_envelope(const AuthoredEnvelope& e) {
  // Every value is base64 or a UUID text: nothing needs JSON escaping.
  std::string out;
  // The fixed JSON text takes 52 characters plus the digits of av, so 64 spare bytes avoid a
  // second allocation.
  out.reserve(e.p.size() + e.aid.size() + e.apk.size() + e.osig.size() + e.asig.size() + 64);
  out += "{\"av\":" + std::to_string(e.av);
  out += ",\"p\":\"" + e.p;
  out += "\",\"aid\":\"" + e.aid;
  out += "\",\"apk\":\"" + e.apk;
  out += "\",\"osig\":\"" + e.osig;
  out += "\",\"asig\":\"" + e.asig + "\"}";
  return out;
}

Result<AuthoredEnvelope> parse_authored_envelope(std::span<const std::uint8_t> plaintext) {
  auto doc = json::parse_strict(std::string_view(reinterpret_cast<const char*>(plaintext.data()), plaintext.size()));
  if (!doc) return fail(doc.error());
  // The order matters twice: it gives the positions of the array form, and entries 1 to 5 must
  // line up with targets below.
  static constexpr const char* kKeys[] = {"av", "p", "aid", "apk", "osig", "asig"};
  nlohmann::json obj;
  // A six-element array is accepted as the same record written by position; it is turned into an
  // object so both forms share the checks that follow.
  if (doc->is_array()) {
    if (doc->size() != 6) return fail("invalid length " + std::to_string(doc->size()) + ", expected " + kRecord + " with 6 elements");
    for (std::size_t i = 0; i < 6; ++i) obj[kKeys[i]] = (*doc)[i];
  } else {
    obj = std::move(*doc);
  }
  auto f = json::Fields::of(obj, kRecord);
  if (!f) return fail(f.error());
  AuthoredEnvelope e;
  auto av = f->i64("av");
  if (!av) return fail(av.error());
  // av must fit in one unsigned byte, so 255 passes and 256 is refused.
  if (*av < 0 || *av > 255) return fail("invalid value: integer `" + std::to_string(*av) + "`, expected u8");
  e.av = *av;
  std::string* targets[] = {&e.p, &e.aid, &e.apk, &e.osig, &e.asig};
  for (std::size_t i = 1; i < 6; ++i) {
    auto s = f->string(kKeys[i]);
    if (!s) return fail(s.error());
    *targets[i - 1] = std::move(*s);
  }
  return e;
}

std::vector<std::uint8_t> seal_authored(std::span<const std::uint8_t, 32> content_key,
                                        std::span<const std::uint8_t, 16> op_id, std::span<const std::uint8_t> payload,
                                        const keys::DeviceKeys& device, const primitives::Ed25519SigningKey& user_sign) {
  // The signature covers the 16 id bytes followed by the raw payload, not its base64 text.
  // Including the id ties the signature to this operation, so it does not verify for the same
  // payload under another id.
  std::vector<std::uint8_t> signed_msg;
  signed_msg.reserve(16 + payload.size());
  signed_msg.insert(signed_msg.end(), op_id.begin(), op_id.end());
  signed_msg.insert(signed_msg.end(), payload.begin(), payload.end());
  const auto osig = device.device_sign.sign(signed_msg);
  const auto& apk = device.device_sign.public_key();
  // The user key signs only the device's public key, which links the device signature to the user.
  const auto asig = user_sign.sign(apk);
  AuthoredEnvelope e;
  e.p = encoding::base64_encode(payload);
  e.aid = device.device_id.to_string();
  e.apk = encoding::base64_encode(apk);
  e.osig = encoding::base64_encode(osig);
  e.asig = encoding::base64_encode(asig);
  const std::string json = write_authored_envelope(e);
  return envelope::encrypt_op(content_key, op_id,
                              std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
}

std::expected<OpenedOp, OpenError> open_authored(std::span<const std::uint8_t, 32> content_key,
                                                 std::span<const std::uint8_t> sealed) {
  auto env = envelope::decrypt_op(content_key, sealed);
  if (!env) return std::unexpected(OpenError{OpenError::Kind::Decrypt, env.error(), {}});
  OpenedOp op;
  op.op_id = env->id;
  auto rec = parse_authored_envelope(env->plaintext);
  // Plaintext that does not parse as a record, or whose av is not 1, is handed over whole as the
  // payload with no author. A record with av 2 therefore yields its own JSON text. Past this point
  // the body counts as a record, and a bad field is an error.
  if (!rec || rec->av != 1) {
    op.payload = std::move(env->plaintext);
    return op;
  }
  auto malformed = [](std::string t) { return std::unexpected(OpenError{OpenError::Kind::Malformed, {}, std::move(t)}); };
  auto payload = encoding::base64_decode_strict(rec->p);
  if (!payload) return malformed("payload b64: " + payload.error().message);
  OpAuthor author;
  author.author_device_id = rec->aid;
  // The expected sizes come from OpAuthor's array types, so a value of any other length is
  // malformed.
  if (!decode_fixed(rec->apk, author.author_sign_pub)) return malformed("author_sign_pub not 32 bytes");
  if (!decode_fixed(rec->osig, author.op_sig)) return malformed("op_sig not 64 bytes");
  if (!decode_fixed(rec->asig, author.authorized_sig)) return malformed("authorized_sig not 64 bytes");
  op.payload = std::move(*payload);
  op.author = std::move(author);
  return op;
}

// Checks a chain of two links: the user key must have signed the device key, and that device key
// must have signed the operation. Both are required, since the second alone would accept any key
// the record brings along.
bool verify_author(std::span<const std::uint8_t, 16> op_id, const OpAuthor& author,
                   std::span<const std::uint8_t> payload, std::span<const std::uint8_t, 32> user_sign_pub) {
  // ed25519_verify refuses invalid and small-order points itself.
  if (!primitives::ed25519_verify(user_sign_pub, author.author_sign_pub, author.authorized_sig)) return false;
  // These bytes must be laid out exactly as seal_authored signs them, or no signature would
  // verify.
  std::vector<std::uint8_t> msg;
  msg.reserve(16 + payload.size());
  msg.insert(msg.end(), op_id.begin(), op_id.end());
  msg.insert(msg.end(), payload.begin(), payload.end());
  return primitives::ed25519_verify(author.author_sign_pub, msg, author.op_sig);
}

AuthorCheck check_author(const OpenedOp& op, std::span<const std::uint8_t, 32> user_sign_pub) {
  // A missing author is kept apart from a failed signature so the caller can treat the two
  // differently.
  if (!op.author) return AuthorCheck::NoAuthor;
  return verify_author(op.op_id, *op.author, op.payload, user_sign_pub) ? AuthorCheck::Verified
                                                                        : AuthorCheck::BadSignature;
}

std::string_view describe(AuthorCheck c) {
  switch (c) {
    case AuthorCheck::Verified: return "author verified";
    case AuthorCheck::NoAuthor: return "body carries no author record";
    case AuthorCheck::BadSignature: return "author signature does not verify";
  }
  // Reached only for a value outside the enumerators.
  return "";
}

}  // namespace velbrin::sync::op_auth
