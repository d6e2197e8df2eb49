/*
 * Encrypts and decrypts age v1 files for X25519 keys and converts those keys to and from their
 * Bech32 text. On the writing side, open() wraps a random file key for the recipient and emits the
 * header, write() fills a chunk buffer that is sealed as it overflows, and finish() seals the last
 * chunk and gives the file away. On the reading side, open() only parses, unwrap() recovers the
 * file key and checks the header MAC with it, and read_all() decrypts the payload. Both sides
 * derive the wrap, MAC and payload keys through derive(), so salts, labels and nonces must match
 * byte for byte.
 */
#include "sync/primitives/age.h"

#include <algorithm>
#include <cstring>

#include <sodium.h>

#include "encoding/base64.h"
#include "sync/primitives/bech32.h"
#include "sync/primitives/hash.h"
#include "sync/primitives/random.h"

namespace velbrin::sync::primitives::age {
namespace {

constexpr std::string_view kVersionLine = "age-encryption.org/v1\n";
constexpr std::string_view kArmorBegin = "-----BEGIN AGE ENCRYPTED FILE-----";
constexpr std::string_view kX25519Label = "age-encryption.org/v1/X25519";
constexpr std::size_t kTag = crypto_aead_chacha20poly1305_ietf_ABYTES;
constexpr std::size_t kFileKey = 16;
// Longest body line that the reader accepts. A line of exactly this length means that another one
// follows.
constexpr std::size_t kColumns = 64;

// The libsodium calls take bare pointers without lengths, so these checks tie the 12-byte nonce
// arrays and the 32-byte Key32 values to what the library reads.
static_assert(crypto_aead_chacha20poly1305_ietf_NPUBBYTES == 12);
static_assert(crypto_aead_chacha20poly1305_ietf_KEYBYTES == 32);

// Bytes 0 to 10 hold the counter in big-endian order and byte 11 the last-chunk flag. The 64-bit
// counter fills bytes 3 to 10 and leaves the first three zero: counter 258 gives n[9] = 1 and
// n[10] = 2.
std::array<std::uint8_t, 12> stream_nonce(std::uint64_t counter, bool last) {
  std::array<std::uint8_t, 12> n{};
  for (int i = 0; i < 8; ++i) n[10 - i] = static_cast<std::uint8_t>(counter >> (8 * i));
  n[11] = last ? 1 : 0;
  return n;
}

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// The salt comes first and the secret input second. Both are byte spans, so the compiler does not
// notice if they are swapped.
Key32 derive(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm, std::string_view info) {
  return hkdf_sha256_32(salt, ikm, as_bytes(info));
}

}  // namespace

std::string raw_base64_encode(std::span<const std::uint8_t> data) {
  std::string s = encoding::base64_encode(data);
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

Result<std::vector<std::uint8_t>> raw_base64_decode(std::string_view text) {
  // Four characters carry three bytes, so a remainder of one would hold only six bits and cannot
  // encode a byte.
  if (text.size() % 4 == 1) return fail("invalid unpadded base64 length");
  // The '=' sign is not in the accepted set, so text that already carries padding is refused
  // before padding is added below.
  for (char c : text) {
    if (!is_base64_char(c)) return fail("invalid character in unpadded base64");
  }
  std::string padded(text);
  // 43 characters leave a remainder of 3 and get one '='; 44 leave 0, and the outer modulo turns
  // the 4 into no padding at all.
  padded.append((4 - text.size() % 4) % 4, '=');
  auto out = encoding::base64_decode_strict(padded);
  if (!out) return fail("non-canonical unpadded base64");
  return out;
}

Identity Identity::from_secret(std::span<const std::uint8_t, 32> secret) {
  Identity id;
  std::copy(secret.begin(), secret.end(), id.secret.data());
  // The public half is computed here because unwrap() needs it for the salt of the wrap key.
  id.public_key = x25519_public(secret);
  return id;
}

Result<std::string> recipient_text(std::span<const std::uint8_t, 32> public_key) {
  return bech32_encode(kRecipientHrp, public_key);
}

Result<Recipient> parse_recipient(std::string_view text) {
  auto dec = bech32_decode(text);
  if (!dec) return std::unexpected(dec.error());
  if (dec->hrp != kRecipientHrp) return fail("malformed recipient: wrong type");
  // The length must be checked before the copy, which reads 32 bytes whatever was decoded.
  if (dec->data.size() != 32) return fail("malformed recipient: wrong key length");
  Recipient r;
  std::copy_n(dec->data.data(), 32, r.public_key.begin());
  return r;
}

// The Bech32 checksum is calculated over the lower-case prefix, so the prefix is lowered first and
// the finished text raised afterwards. Encoding with the upper-case constant directly would feed
// other characters into the checksum.
Result<std::string> identity_text(std::span<const std::uint8_t, 32> secret) {
  std::string lower_hrp;
  for (char c : kIdentityHrp) lower_hrp.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  auto text = bech32_encode(lower_hrp, secret);
  if (!text) return text;
  for (char& c : *text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

Result<Identity> parse_identity(std::string_view text) {
  auto dec = bech32_decode(text);
  if (!dec) return std::unexpected(dec.error());
  // The comparison is against the upper-case prefix, while parse_recipient compares against a
  // lower-case one, so both rely on bech32_decode returning the prefix in the case in which it was
  // written.
  if (dec->hrp != kIdentityHrp) return fail("malformed secret key: unknown type");
  if (dec->data.size() != 32) return fail("malformed secret key: wrong length");
  return Identity::from_secret(std::span<const std::uint8_t, 32>(dec->data.data(), 32));
}

// ---- writing ----

Result<Writer> Writer::open(const Recipient& recipient) {
  Writer w;
  SecretArray<kFileKey> file_key;
  random_bytes(file_key.span());

  Key32 ephemeral;
  random_bytes(ephemeral.span());
  const X25519PublicKey share = x25519_public(ephemeral.span());
  auto shared = x25519_shared(ephemeral.span(), recipient.public_key);
  if (!shared) return fail("recipient key is a low-order point");
  // The salt is the ephemeral share followed by the recipient's public key; unwrap() rebuilds it
  // in the same order.
  std::uint8_t salt[64];
  std::memcpy(salt, share.data(), 32);
  std::memcpy(salt + 32, recipient.public_key.data(), 32);
  const Key32 wrap_key = derive(salt, shared->span(), kX25519Label);
  std::uint8_t body[kFileKey + kTag];
  // A fixed nonce works because the wrap key comes from a fresh ephemeral secret and encrypts just
  // this one message.
  static constexpr std::uint8_t kZeroNonce[12] = {};
  crypto_aead_chacha20poly1305_ietf_encrypt(body, nullptr, file_key.data(), kFileKey, nullptr, 0, nullptr, kZeroNonce,
                                            wrap_key.data());

  std::string header(kVersionLine);
  header.append("-> X25519 ").append(raw_base64_encode(share)).push_back('\n');
  header.append(raw_base64_encode(body)).push_back('\n');  // 43 columns: one short line ends the body
  header.append("---");
  // The MAC covers the header up to and including the three dashes, so it is computed before the
  // space and its own text are appended. mac_covered_ marks the same end for the reader.
  const Key32 mac_key = derive({}, file_key.span(), "header");
  const Digest32 mac = hmac_sha256(mac_key.span(), as_bytes(header));
  header.push_back(' ');
  header.append(raw_base64_encode(mac)).push_back('\n');

  std::uint8_t nonce[16];
  random_bytes(nonce);
  // The random 16 bytes are the salt of the payload key, not a cipher nonce. They go unencrypted
  // right after the header, where read_all() picks them up.
  w.payload_key_ = derive(nonce, file_key.span(), "payload");
  w.out_.assign(header.begin(), header.end());
  w.out_.insert(w.out_.end(), nonce, nonce + 16);
  w.chunk_ = SecretBytes(kChunkSize);
  return w;
}

// Appends the buffered plaintext as ciphertext plus tag, then wipes and empties the buffer. The
// counter advances with each chunk, so no nonce repeats under the payload key.
void Writer::seal_chunk(bool last) {
  const auto nonce = stream_nonce(counter_++, last);
  const std::size_t at = out_.size();
  out_.resize(at + chunk_fill_ + kTag);
  unsigned long long written = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out_.data() + at, &written, chunk_.data(), chunk_fill_, nullptr, 0,
                                            nullptr, nonce.data(), payload_key_.data());
  secure_wipe(chunk_.data(), chunk_fill_);
  chunk_fill_ = 0;
}

Result<void> Writer::write(std::span<const std::uint8_t> data) {
  if (finished_) return fail("write after finish");
  while (!data.empty()) {
    // A full chunk is sealed only once more data follows, so that the final chunk (the one with
    // the last flag) is never an empty chunk after a full one.
    if (chunk_fill_ == kChunkSize) seal_chunk(false);
    // With 70000 bytes in one call, the first pass takes 65536; the second seals that chunk and
    // buffers the remaining 4464, which finish() seals.
    const std::size_t take = std::min(kChunkSize - chunk_fill_, data.size());
    std::memcpy(chunk_.data() + chunk_fill_, data.data(), take);
    chunk_fill_ += take;
    data = data.subspan(take);
  }
  return ok();
}

Result<std::vector<std::uint8_t>> Writer::finish() {
  if (finished_) return fail("finish called twice");
  // This runs even when nothing was written, so empty input still yields one chunk that consists
  // of the tag alone.
  seal_chunk(true);
  finished_ = true;
  return std::move(out_);
}

// ---- reading ----

Result<Reader> Reader::open(std::span<const std::uint8_t> file) {
  const std::string_view text(reinterpret_cast<const char*>(file.data()), file.size());
  if (text.starts_with(kArmorBegin)) return fail("armored age files are not supported (binary format expected)");
  if (!text.starts_with(kVersionLine)) return fail("not an age v1 file: unknown version line");
  Reader r;
  r.file_ = file;
  std::size_t pos = kVersionLine.size();
  // Only lines ended by a newline count, so a header cut off in mid-line is reported as truncated.
  // On success pos is just past the newline, which after the MAC line is the payload's first byte.
  auto next_line = [&](std::string_view& line) -> bool {
    const std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) return false;
    line = text.substr(pos, nl - pos);
    pos = nl + 1;
    return true;
  };
  while (true) {
    const std::size_t line_start = pos;
    std::string_view line;
    if (!next_line(line)) return fail("header is truncated");
    if (line.starts_with("--- ")) {
      if (r.stanzas_.empty()) return fail("header has no recipient stanzas");
      auto mac = raw_base64_decode(line.substr(4));
      if (!mac || mac->size() != 32) return fail("malformed header MAC");
      std::copy(mac->begin(), mac->end(), r.mac_.begin());
      // Counts the three dashes but not the space after them, matching the bytes that Writer::open
      // authenticated.
      r.mac_covered_ = line_start + 3;
      r.payload_offset_ = pos;
      return r;
    }
    if (!line.starts_with("-> ")) return fail("malformed header line");
    Stanza st;
    std::string_view rest = line.substr(3);
    while (true) {
      const std::size_t sp = rest.find(' ');
      const std::string_view arg = rest.substr(0, sp);
      // Catches double and trailing spaces as well as a bare arrow, and thereby guarantees that
      // args[0] exists for is_passphrase() and unwrap().
      if (arg.empty()) return fail("malformed stanza: empty argument");
      for (char c : arg) {
        // Also refuses bytes from 128 up: they are negative where char is signed and above 126
        // where it is not.
        if (c < 33 || c > 126) return fail("malformed stanza: invalid argument character");
      }
      st.args.emplace_back(arg);
      if (sp == std::string_view::npos) break;
      rest = rest.substr(sp + 1);
    }
    std::string body_text;
    while (true) {
      std::string_view body_line;
      if (!next_line(body_line)) return fail("header is truncated inside a stanza body");
      if (body_line.size() > kColumns) return fail("malformed stanza: body line too long");
      for (char c : body_line) {
        if (!is_base64_char(c)) return fail("malformed stanza: invalid body character");
      }
      body_text += body_line;
      // A short line ends the body, and an empty one counts. A 48-byte body fills exactly 64
      // columns and therefore needs an empty line after it.
      if (body_line.size() < kColumns) break;
    }
    auto body = raw_base64_decode(body_text);
    if (!body) return fail("malformed stanza body: " + body.error().message);
    st.body = std::move(*body);
    r.stanzas_.push_back(std::move(st));
  }
}

bool Reader::is_passphrase() const {
  return std::any_of(stanzas_.begin(), stanzas_.end(), [](const Stanza& s) { return s.args[0] == "scrypt"; });
}

Result<void> Reader::unwrap(const Identity& identity) {
  // One scrypt stanza is enough to refuse the file, even if an X25519 stanza stands beside it.
  if (is_passphrase()) return fail("file is encrypted with a passphrase");
  std::optional<SecretArray<kFileKey>> found;
  for (const Stanza& st : stanzas_) {
    if (st.args[0] != "X25519") continue;
    if (st.args.size() != 2) return fail("invalid X25519 recipient stanza");
    auto share = raw_base64_decode(st.args[1]);
    // The body size check also bounds the decryption below, which writes the body length less the
    // tag into a 16-byte key.
    if (!share || share->size() != 32 || st.body.size() != kFileKey + kTag) {
      return fail("invalid X25519 recipient stanza");
    }
    auto shared = x25519_shared(identity.secret.span(), std::span<const std::uint8_t, 32>(share->data(), 32));
    if (!shared) return fail("invalid X25519 recipient stanza: low-order share");
    std::uint8_t salt[64];
    std::memcpy(salt, share->data(), 32);
    std::memcpy(salt + 32, identity.public_key.data(), 32);
    const Key32 wrap_key = derive(salt, shared->span(), kX25519Label);
    SecretArray<kFileKey> key;
    static constexpr std::uint8_t kZeroNonce[12] = {};
    // A failed decryption here just means that the stanza does not open with this identity, so the
    // loop goes on. A malformed X25519 stanza, in contrast, ends the whole unwrap.
    if (crypto_aead_chacha20poly1305_ietf_decrypt(key.data(), nullptr, nullptr, st.body.data(), st.body.size(),
                                                  nullptr, 0, kZeroNonce, wrap_key.data()) == 0) {
      found = key;
      break;
    }
  }
  if (!found) return fail("no identity matched any of the recipients");
  // The MAC key derives from the file key, so the header can be checked only now. file_key_ is set
  // after the check passes, which keeps read_all() closed until then.
  const Key32 mac_key = derive({}, found->span(), "header");
  const Digest32 mac = hmac_sha256(mac_key.span(), file_.first(mac_covered_));
  if (!equal_constant_time(mac, mac_)) return fail("bad header MAC");
  file_key_ = *found;
  return ok();
}

Result<SecretBytes> Reader::read_all() const {
  if (!file_key_) return fail("file key not unwrapped");
  const auto payload = file_.subspan(payload_offset_);
  if (payload.size() < 16) return fail("payload is truncated: missing nonce");
  const Key32 key = derive(payload.first(16), file_key_->span(), "payload");
  const auto ct = payload.subspan(16);
  if (ct.empty()) return fail("payload is truncated: no final chunk");
  constexpr std::size_t kSealed = kChunkSize + kTag;
  // Rounds up to whole chunks. For 70000 plaintext bytes, ct has 70032: two pieces, the last 4480
  // bytes long, and 70032 - 2 * 16 gives 70000 again.
  const std::size_t pieces = (ct.size() + kSealed - 1) / kSealed;
  const std::size_t last_len = ct.size() - (pieces - 1) * kSealed;
  // Must precede the size calculation and the decryption, which both assume that every piece holds
  // at least a full tag.
  if (last_len < kTag) return fail("payload is truncated: final chunk shorter than its tag");
  if (last_len == kTag && pieces > 1) return fail("payload has an empty final chunk after a full one");
  SecretBytes plain(ct.size() - pieces * kTag);
  for (std::size_t i = 0; i < pieces; ++i) {
    const bool last = i + 1 == pieces;
    const std::size_t len = last ? last_len : kSealed;
    // The flag is set from the position in the file. If whole chunks are cut off the end, a middle
    // chunk is opened as the last one, its nonce differs and authentication fails.
    const auto nonce = stream_nonce(i, last);
    if (crypto_aead_chacha20poly1305_ietf_decrypt(plain.data() + i * kChunkSize, nullptr, nullptr,
                                                  ct.data() + i * kSealed, len, nullptr, 0, nonce.data(),
                                                  key.data()) != 0) {
      return fail("payload chunk " + std::to_string(i) + " failed to authenticate");
    }
  }
  return plain;
}

}  // namespace velbrin::sync::primitives::age
