/*
 * Checks epoch key derivation, look-ups by epoch, age wrapping and the recovery key made from the
 * phrase. Secrets are mostly random for each run, so results are compared with each other or with
 * a direct derivation instead of stored vectors. Failure cases match the error message or its
 * prefix, which shows the stage that refused the input; rewording those messages in the
 * implementation breaks these tests.
 */
#include "sync/epoch_keys.h"

#include <gtest/gtest.h>

#include "sync/primitives/age.h"
#include "sync/primitives/random.h"
#include "sync/test_support.h"

namespace velbrin::sync::epoch {
namespace {

using test_support::fixed_mnemonic;
using test_support::put_row;
using test_support::schema_db;
namespace age = primitives::age;

Key32 random_key() {
  Key32 k;
  primitives::random_bytes(k.span());
  return k;
}

std::string passphrase_fixture_path() {
  return std::string(VELBRIN_SOURCE_DIR) + "/backend/src/sync/primitives/testdata/passphrase.age";
}

TEST(Epoch, DerivationIsDeterministicAndKeysDiffer) {
  const Key32 secret = random_key();
  const EpochKeys a = derive_epoch_keys(secret.span());
  const EpochKeys b = derive_epoch_keys(secret.span());
  EXPECT_EQ(a.content_master, b.content_master);
  EXPECT_EQ(a.meta_key, b.meta_key);
  EXPECT_EQ(a.user_sign.public_key(), b.user_sign.public_key());
  EXPECT_FALSE(a.content_master == a.meta_key);
  // The seed is compared because it is the expanded key material; a label shared with the content
  // key would make the two equal.
  EXPECT_FALSE(a.user_sign.seed() == a.content_master);
}

TEST(Epoch, LookupsByEpoch) {
  const keys::UserKeys user = keys::derive_user_keys(fixed_mnemonic());
  // Epoch 0 never reads the database: a connection without any schema still answers.
  auto bare = db::open_in_memory();
  ASSERT_TRUE(bare);
  // The first dereference opens the Result, the second the optional inside it.
  EXPECT_EQ(**content_master_key_for_epoch(*bare, user, 0), user.content_master_key);
  EXPECT_EQ(**meta_key_for_epoch(*bare, user, 0), user.meta_key);
  EXPECT_EQ((*user_signing_key_for_epoch(*bare, user, 0))->public_key(), user.user_sign.public_key());
  EXPECT_FALSE(content_master_key_for_epoch(*bare, user, 1));  // epoch 1 reads, and fails here

  auto c = schema_db();
  const Key32 secret = random_key();
  ASSERT_TRUE(key_rows::store_epoch_secret(c, 2, secret));
  // A 16-byte row stands for a malformed secret, since a valid one has 32 bytes.
  put_row(c, "epoch_secret_5", std::vector<std::uint8_t>(16, 1));
  const EpochKeys derived = derive_epoch_keys(secret.span());
  EXPECT_EQ(**content_master_key_for_epoch(c, user, 2), derived.content_master);
  EXPECT_EQ(**meta_key_for_epoch(c, user, 2), derived.meta_key);
  EXPECT_EQ((*user_signing_key_for_epoch(c, user, 2))->public_key(), derived.user_sign.public_key());
  // Epoch 5 has the short row, 7 and -1 have none. Each look-up succeeds with an empty optional,
  // and -1 shows that a negative number is not answered from the user keys as 0 is.
  for (std::int64_t e : {5, 7, -1}) {
    EXPECT_FALSE(content_master_key_for_epoch(c, user, e)->has_value()) << e;
    EXPECT_FALSE(meta_key_for_epoch(c, user, e)->has_value()) << e;
    EXPECT_FALSE(user_signing_key_for_epoch(c, user, e)->has_value()) << e;
  }
}

TEST(Epoch, WrapAndUnwrap) {
  const Key32 secret = random_key(), recipient = random_key(), stranger = random_key();
  const auto pub = primitives::x25519_public(recipient.span());
  auto w1 = wrap_epoch_secret(secret.span(), pub);
  auto w2 = wrap_epoch_secret(secret.span(), pub);
  ASSERT_TRUE(w1 && w2);
  // Equal files would mean that the randomness age needs for each file was reused.
  EXPECT_NE(*w1, *w2);
  EXPECT_EQ(*unwrap_epoch_secret(recipient.span(), *w1), secret);
  EXPECT_EQ(*unwrap_epoch_secret(recipient.span(), *w2), secret);

  // The file itself is intact, so opening it succeeds and the failure comes from the unwrap step,
  // as the prefix shows.
  auto wrong = unwrap_epoch_secret(stranger.span(), *w1);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().message.starts_with("age decrypt: ")) << wrong.error().message;

  // Writes through age::Writer directly, because wrap_epoch_secret accepts only 32-byte secrets
  // and could not produce these lengths.
  auto seal_len = [&](std::size_t n) {
    auto w = age::Writer::open(*age::parse_recipient(*age::recipient_text(pub)));
    std::vector<std::uint8_t> plain(n, 5);
    (void)w->write(plain);
    return *w->finish();
  };
  // 31 and 33 sit on either side of the required 32. Both files decrypt correctly, so only the
  // length check can refuse them.
  EXPECT_EQ(unwrap_epoch_secret(recipient.span(), seal_len(31)).error().message, "epoch secret is 31 bytes, expected 32");
  EXPECT_EQ(unwrap_epoch_secret(recipient.span(), seal_len(33)).error().message, "epoch secret is 33 bytes, expected 32");

  // Losing the last 5 bytes damages the payload's 16-byte tag but leaves the header whole, so the
  // key still unwraps and reading fails.
  auto cut = *w1;
  cut.resize(cut.size() - 5);
  EXPECT_TRUE(unwrap_epoch_secret(recipient.span(), cut).error().message.starts_with("age read: "));
  // With no age header at all, the very first step refuses it.
  const std::vector<std::uint8_t> junk = {'h', 'e', 'l', 'l', 'o'};
  EXPECT_TRUE(unwrap_epoch_secret(recipient.span(), junk).error().message.starts_with("age decryptor setup: "));
  const auto pw = testing_tools::read_file(passphrase_fixture_path());
  // The exact text proves that the passphrase check runs before unwrap, whose failure would start
  // with "age decrypt: ".
  EXPECT_EQ(unwrap_epoch_secret(recipient.span(), pw).error().message,
            "epoch secret is passphrase-encrypted, not x25519");
}

// A wrapped epoch secret is a plain age file: the age program opens it with our identity text.
TEST(Epoch, AgeProgramOpensAWrappedSecret) {
  if (!testing_tools::have("age")) GTEST_SKIP() << "age not installed";
  testing_tools::TempDir dir;
  const Key32 secret = random_key(), recipient = random_key();
  auto w = wrap_epoch_secret(secret.span(), primitives::x25519_public(recipient.span()));
  ASSERT_TRUE(w);
  testing_tools::write_file(dir.file("id"), *age::identity_text(recipient.span()) + "\n");
  testing_tools::write_file(dir.file("wrapped"), *w);
  ASSERT_EQ(testing_tools::run("age -d -i " + dir.file("id") + " -o " + dir.file("out") + " " + dir.file("wrapped")).status, 0);
  const auto out = testing_tools::read_file(dir.file("out"));
  // The four-iterator form of std::equal compares lengths too, so an output of 31 or 33 bytes
  // would fail.
  EXPECT_TRUE(std::equal(out.begin(), out.end(), secret.data(), secret.data() + 32));
}

TEST(Epoch, RecoveryKeyFromPhrase) {
  auto empty = schema_db();
  EXPECT_FALSE(recovery_kex_secret_from_phrase(empty)->has_value());
  EXPECT_FALSE(recovery_kex_public_from_phrase(empty)->has_value());

  auto bad = schema_db();
  // A BIP39 phrase has at least 12 words, so these three are stored but cannot be parsed, which
  // must be an error and not an empty optional.
  put_row(bad, keys::kRolePhrase, test_support::bytes("zoo zoo zoo"));
  auto err = recovery_kex_public_from_phrase(bad);
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().message.starts_with("stored phrase is invalid: ")) << err.error().message;

  // Two separate databases with the same phrase must reach the same recovery key, since it depends
  // on the phrase alone.
  auto a = schema_db(), b = schema_db();
  ASSERT_TRUE(keys::store_user_keys_from_phrase(a, fixed_mnemonic()));
  ASSERT_TRUE(keys::store_user_keys_from_phrase(b, fixed_mnemonic()));
  const auto pa = **recovery_kex_public_from_phrase(a);
  EXPECT_EQ(pa, **recovery_kex_public_from_phrase(b));
  const keys::UserKeys user = keys::derive_user_keys(fixed_mnemonic());
  // The user's own exchange key comes from the same phrase, yet the recovery key must differ from
  // it.
  EXPECT_NE(pa, primitives::x25519_public(user.user_kex.span()));
  // Repeats the derivation without a database, which ties the look-up to
  // derive_recovery_kex_secret.
  EXPECT_EQ(pa, primitives::x25519_public(derive_recovery_kex_secret(fixed_mnemonic().to_seed().span()).span()));
}

TEST(Epoch, DocIdAndBlobHashForms) {
  const Key32 meta = random_key();
  const std::string ct = doc_id_ct(meta, "2024-05-01");
  // A 32-byte HMAC takes 11 groups of 3 bytes, the last one padded, and 11 * 4 = 44 characters.
  EXPECT_EQ(ct.size(), 44u);
  EXPECT_NE(ct, doc_id_ct(random_key(), "2024-05-01"));
  // Unkeyed BLAKE3 has one fixed digest for empty input, so this pins both the algorithm and the
  // lower-case hex form.
  EXPECT_EQ(blob_hash({}), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

}  // namespace
}  // namespace velbrin::sync::epoch
