// The age format both ways against the age 1.1.1 programs, and the failures of damaged files.
#include "sync/primitives/age.h"

#include <gtest/gtest.h>

#include "sync/primitives/random.h"
#include "sync/primitives/test_tools.h"

namespace velbrin::sync::primitives::age {
namespace {

using testing_tools::run;
using testing_tools::TempDir;

// One random key in the forms the tests use: the raw secret for Reader, and the two texts for the
// age command line. new_pair derives both texts from the secret, so none of the three may be
// changed alone.
struct KeyPair {
  Key32 secret;
  std::string recipient;
  std::string identity;
};

KeyPair new_pair() {
  KeyPair k;
  random_bytes(k.secret.span());
  k.recipient = *recipient_text(x25519_public(k.secret.span()));
  k.identity = *identity_text(k.secret.span());
  return k;
}

// The bytes run 3, 10, 17 and so on, and index 37 wraps to 6. Since 7 is odd, 256 bytes in a row
// hold each value once, so a shift of fewer than 256 bytes shows when results are compared.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 7 + 3) % 256);
  return v;
}

// Passes on the first error from parsing, opening or writing. An empty plain makes no write call
// and goes straight to finish(), which is how size 0 is tested. piece must be above 0, or the loop
// would not advance.
Result<std::vector<std::uint8_t>> seal(const std::string& recipient, std::span<const std::uint8_t> plain,
                                       std::size_t piece = 10000) {
  auto r = parse_recipient(recipient);
  if (!r) return std::unexpected(r.error());
  auto w = Writer::open(*r);
  if (!w) return std::unexpected(w.error());
  // Feed in pieces that do not line up with the 64 KiB chunks.
  for (std::size_t at = 0; at < plain.size(); at += piece) {
    auto st = w->write(plain.subspan(at, std::min(piece, plain.size() - at)));
    if (!st) return std::unexpected(st.error());
  }
  return w->finish();
}

enum class Stage { Open, Unwrap, Read, None };

// Runs open, unwrap and read_all in that order and reports the first that fails, so a test can
// tell which check caught the damage. out is filled only on success and otherwise keeps its old
// content.
Stage open_file(std::span<const std::uint8_t> file, const Key32& secret, std::vector<std::uint8_t>* out = nullptr) {
  auto r = Reader::open(file);
  if (!r) return Stage::Open;
  if (!r->unwrap(Identity::from_secret(secret.span()))) return Stage::Unwrap;
  auto plain = r->read_all();
  if (!plain) return Stage::Read;
  if (out) out->assign(plain->data(), plain->data() + plain->size());
  return Stage::None;
}

bool have_age() { return testing_tools::have("age") && testing_tools::have("age-keygen"); }

// Empty, tiny, and one byte either side of a full chunk, which must itself be accepted as the last
// one. The largest has three full chunks and a tail of 5 bytes.
const std::vector<std::size_t> kSizes = {0, 1, 32, kChunkSize - 1, kChunkSize, kChunkSize + 1, 3 * kChunkSize + 5};

TEST(AgeKeys, TextsMatchAgeKeygen) {
  if (!have_age()) GTEST_SKIP() << "age not installed";
  TempDir dir;
  ASSERT_EQ(run("age-keygen -o " + dir.file("key.txt")).status, 0);
  std::string identity_line;
  for (auto& line : [&] {
         std::vector<std::string> lines;
         std::string cur;
         for (char c : testing_tools::read_file(dir.file("key.txt"))) {
           if (c == '\n') lines.push_back(std::exchange(cur, {}));
           else cur.push_back(c);
         }
         return lines;
       }()) {
    if (line.starts_with("AGE-SECRET-KEY-1")) identity_line = line;
  }
  ASSERT_FALSE(identity_line.empty());
  auto id = parse_identity(identity_line);
  ASSERT_TRUE(id) << id.error().message;
  EXPECT_EQ(*identity_text(id->secret.span()), identity_line);
  const auto theirs = run("age-keygen -y " + dir.file("key.txt"));
  ASSERT_EQ(theirs.status, 0);
  EXPECT_EQ(*recipient_text(id->public_key), testing_tools::trim(theirs.out));
  EXPECT_TRUE(parse_recipient(testing_tools::trim(theirs.out)));

  // age's rules: identities only in upper case, recipients only under "age".
  std::string lower = identity_line;
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  // In lower case the text is still valid Bech32 with the same checksum, so this refusal has to
  // come from a rule on case alone.
  EXPECT_FALSE(parse_identity(lower));
  EXPECT_FALSE(parse_identity(testing_tools::trim(theirs.out)));
  EXPECT_FALSE(parse_recipient(identity_line));
}

TEST(AgeInterop, AgeOpensWhatWeWrite) {
  if (!have_age()) GTEST_SKIP() << "age not installed";
  TempDir dir;
  const KeyPair k = new_pair();
  testing_tools::write_file(dir.file("id.txt"), "# made here\n" + k.identity + "\n");
  for (std::size_t n : kSizes) {
    const auto plain = pattern(n);
    auto file = seal(k.recipient, plain);
    ASSERT_TRUE(file);
    testing_tools::write_file(dir.file("enc"), *file);
    // The status must be asserted before dec is read: the sizes share file names, so a failed run
    // could leave the previous round's output there.
    ASSERT_EQ(run("age -d -i " + dir.file("id.txt") + " -o " + dir.file("dec") + " " + dir.file("enc")).status, 0)
        << "size " << n;
    EXPECT_EQ(testing_tools::read_file(dir.file("dec")), plain) << "size " << n;
  }
}

TEST(AgeInterop, WeOpenWhatAgeWrites) {
  if (!have_age()) GTEST_SKIP() << "age not installed";
  TempDir dir;
  const KeyPair k = new_pair();
  const KeyPair other = new_pair();
  for (std::size_t n : kSizes) {
    const auto plain = pattern(n);
    testing_tools::write_file(dir.file("plain"), plain);
    // Two recipients: ours must be found whichever stanza it is in.
    ASSERT_EQ(run("age -r " + other.recipient + " -r " + k.recipient + " -o " + dir.file("enc") + " " +
                  dir.file("plain"))
                  .status,
              0);
    std::vector<std::uint8_t> out;
    // For size 0 out would equal plain even if nothing had been opened, so the stage has to be
    // checked as well.
    EXPECT_EQ(open_file(testing_tools::read_file(dir.file("enc")), k.secret, &out), Stage::None) << "size " << n;
    EXPECT_EQ(out, plain) << "size " << n;
  }
}

// Without age only the armoured half is left out; the stored passphrase file needs no program, so
// the test does not skip.
TEST(AgeInterop, ArmouredAndPassphraseFilesAreRefused) {
  TempDir dir;
  const KeyPair k = new_pair();
  if (have_age()) {
    testing_tools::write_file(dir.file("plain"), pattern(32));
    ASSERT_EQ(run("age -a -r " + k.recipient + " -o " + dir.file("enc.asc") + " " + dir.file("plain")).status, 0);
    auto r = Reader::open(testing_tools::read_file(dir.file("enc.asc")));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("armored"), std::string::npos);
  }
  const auto pw = testing_tools::read_file(std::string(VELBRIN_SOURCE_DIR) +
                                           "/backend/src/sync/primitives/testdata/passphrase.age");
  ASSERT_FALSE(pw.empty());
  auto r = Reader::open(pw);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->is_passphrase());
  EXPECT_FALSE(r->unwrap(Identity::from_secret(k.secret.span())));
}

TEST(AgeFailures, WrongIdentityAndLowOrderRecipient) {
  const KeyPair k = new_pair(), other = new_pair();
  auto file = seal(k.recipient, pattern(32));
  ASSERT_TRUE(file);
  auto r = Reader::open(*file);
  ASSERT_TRUE(r);
  auto u = r->unwrap(Identity::from_secret(other.secret.span()));
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message, "no identity matched any of the recipients");
  EXPECT_FALSE(r->read_all());

  Recipient low_order;  // u = 0
  // With u = 0 every ephemeral secret would give the same all-zero shared secret, so the file key
  // would be open to anyone.
  EXPECT_FALSE(Writer::open(low_order));
}

// Every region of a two-chunk file, damaged, fails at the stage that guards it.
TEST(AgeFailures, TamperAndTruncationTable) {
  const KeyPair k = new_pair();
  auto made = seal(k.recipient, pattern(kChunkSize + 100));
  ASSERT_TRUE(made);
  const std::vector<std::uint8_t> file = *made;
  const std::string text(file.begin(), file.end());
  const std::size_t stanza = text.find("-> X25519 ");
  const std::size_t body = text.find('\n', stanza) + 1;
  const std::size_t mac_line = text.find("--- ");
  const std::size_t payload = text.find('\n', mac_line) + 1;
  // Offset of the second chunk: a 16-byte nonce, 64 KiB of ciphertext and a 16-byte tag put it at
  // payload + 65568.
  const std::size_t chunk1 = payload + 16 + kChunkSize + 16;
  ASSERT_EQ(open_file(file, k.secret), Stage::None);

  // The header MAC is keyed from the file key, so it can be checked only once a stanza has been
  // unwrapped; header damage that still parses therefore ends in Unwrap. The "-> X25519 " prefix
  // is 10 characters, so stanza + 12 is the third symbol of the share.
  struct Flip {
    const char* what;
    std::size_t at;
    Stage expect;
  } flips[] = {
      {"version line", 3, Stage::Open},
      {"stanza share", stanza + 12, Stage::Unwrap},
      {"stanza body", body + 5, Stage::Unwrap},
      {"header MAC", mac_line + 10, Stage::Unwrap},
      {"payload nonce", payload + 3, Stage::Read},
      {"first chunk", payload + 16 + 1000, Stage::Read},
      {"first chunk tag", chunk1 - 1, Stage::Read},
      {"last chunk", chunk1 + 10, Stage::Read},
      {"last chunk tag", file.size() - 1, Stage::Read},
  };
  for (const auto& f : flips) {
    auto bad = file;
    // Header text is changed into another base64 symbol, so that the damage reaches the check
    // that guards the region rather than the header grammar; binary regions get a bit flipped.
    if (f.at < payload) bad[f.at] = bad[f.at] == 'A' ? 'B' : 'A';
    else bad[f.at] ^= 0x04;
    EXPECT_EQ(open_file(bad, k.secret), f.expect) << f.what;
  }
  // keep is the number of leading bytes left. At the chunk boundary the first chunk is whole with
  // a valid tag, and the cut shows only because that chunk was not sealed as the last. A complete
  // header with nothing after it still unwraps, so that loss shows in Read.
  struct Cut {
    const char* what;
    std::size_t keep;
    Stage expect;
  } cuts[] = {
      {"inside version line", 10, Stage::Open},
      {"inside stanza", body + 3, Stage::Open},
      {"before payload", payload, Stage::Read},
      {"inside nonce", payload + 8, Stage::Read},
      {"at chunk boundary", chunk1, Stage::Read},
      {"inside first chunk", payload + 16 + 500, Stage::Read},
      {"last byte", file.size() - 1, Stage::Read},
  };
  for (const auto& c : cuts) {
    const std::vector<std::uint8_t> bad(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(c.keep));
    EXPECT_EQ(open_file(bad, k.secret), c.expect) << c.what;
  }
  auto longer = file;
  longer.push_back(0);
  EXPECT_EQ(open_file(longer, k.secret), Stage::Read) << "trailing byte";
}

}  // namespace
}  // namespace velbrin::sync::primitives::age
