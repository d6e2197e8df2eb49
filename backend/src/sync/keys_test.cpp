/*
 * Tests how user and device keys get into `sync_keys` and come back out. Rows are written through
 * the store functions, or placed directly with put_row to build states such as a lone phrase or a
 * damaged key. They are then read through the load functions, or raw through row and has_row where
 * the stored bytes themselves matter. Each test that needs a database opens its own with
 * schema_db, so no rows pass from one test to another.
 */
#include "sync/keys.h"

#include <gtest/gtest.h>

#include "sync/test_support.h"

namespace velbrin::sync::keys {
namespace {

using test_support::bytes;
using test_support::fixed_mnemonic;
using test_support::put_row;
using test_support::schema_db;

// An absent row and an empty one both come back as an empty vector, and a failed read also records
// a test failure. Use has_row where absence itself is the point.
std::vector<std::uint8_t> row(const db::Connection& c, std::string_view role) {
  auto r = key_rows::load_key_row(c, role);
  EXPECT_TRUE(r);
  if (!r || !*r) return {};
  return {(*r)->data(), (*r)->data() + (*r)->size()};
}

bool has_row(const db::Connection& c, std::string_view role) { return key_rows::load_key_row(c, role)->has_value(); }

TEST(Keys, GeneratedPhraseIsTwentyFourValidWords) {
  const auto phrase = sync_generate_phrase();
  auto m = Mnemonic::parse(phrase.str());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->word_count(), 24u);
  // Parsing gives back the identical text, so a generated phrase is already in the form that the
  // parser produces.
  EXPECT_EQ(m->phrase(), phrase.str());
}

TEST(Keys, SamePhraseGivesSameRowsOnTwoDevices) {
  auto a = schema_db(), b = schema_db();
  ASSERT_TRUE(store_user_keys_from_phrase(a, fixed_mnemonic()));
  // The second database gets its mnemonic by way of the phrase text, as a device would that only
  // has the words.
  ASSERT_TRUE(store_user_keys_from_phrase(b, *Mnemonic::parse(fixed_mnemonic().phrase())));
  for (auto role : {kRoleUserSign, kRoleUserKex, kRoleContentMaster, kRoleMetaKey}) {
    // The length check also guards the comparison below it: two missing rows would both read as
    // empty and count as equal.
    EXPECT_EQ(row(a, role).size(), 32u) << role;
    EXPECT_EQ(row(a, role), row(b, role)) << role;
  }
  EXPECT_EQ(row(a, kRolePhrase), bytes(fixed_mnemonic().phrase()));
  // Another phrase gives other keys, and the four keys of one phrase differ from each other.
  auto c = schema_db();
  ASSERT_TRUE(store_user_keys_from_phrase(c, fixed_mnemonic(1)));
  EXPECT_NE(row(a, kRoleUserSign), row(c, kRoleUserSign));
  EXPECT_NE(row(a, kRoleUserKex), row(a, kRoleContentMaster));
  EXPECT_NE(row(a, kRoleContentMaster), row(a, kRoleMetaKey));
}

TEST(Keys, FreshDatabaseHoldsNothing) {
  auto c = schema_db();
  EXPECT_FALSE(load_user_keys(c)->has_value());
  EXPECT_FALSE(load_device_keys(c)->has_value());
  EXPECT_FALSE(load_phrase(c)->has_value());
  EXPECT_FALSE(user_keys_in_database(c));
}

TEST(Keys, PhraseOnlyStateDerivesWithoutWritingRows) {
  auto c = schema_db();
  // Only the phrase row exists here, so the loaded keys can only come from deriving them again.
  put_row(c, kRolePhrase, bytes(fixed_mnemonic().phrase()));
  auto loaded = load_user_keys(c);
  ASSERT_TRUE(loaded && *loaded);
  const UserKeys derived = derive_user_keys(fixed_mnemonic());
  EXPECT_EQ((*loaded)->user_sign.public_key(), derived.user_sign.public_key());
  EXPECT_EQ((*loaded)->content_master_key, derived.content_master_key);
  EXPECT_TRUE(user_keys_in_database(c));
  // Loading must not save what it derived. One signing row and one symmetric row are sampled to
  // show it.
  EXPECT_FALSE(has_row(c, kRoleUserSign));
  EXPECT_FALSE(has_row(c, kRoleMetaKey));
}

// Damaged rows: each gives its own text, or nothing, as the load rules say.
TEST(Keys, DamagedRowsTable) {
  struct C {
    const char* what;
    std::function<void(const db::Connection&)> setup;
    bool device;  // load_device_keys instead of load_user_keys
    // Compared as a prefix, because the UTF-8 case ends in a colon with further detail after it.
    std::string error;  // empty: expect success with no key material
  } cases[] = {
      {"short content key even with a phrase",
       [](const db::Connection& c) {
         // A valid phrase is present and could give the key again, yet the damaged row is still
         // reported instead of being passed over.
         ASSERT_TRUE(store_user_keys_from_phrase(c, fixed_mnemonic()));
         put_row(c, kRoleContentMaster, std::vector<std::uint8_t>(31));
       },
       false, "content_master_key row is 31 bytes, expected 32"},
      {"first wrong length wins",
       [](const db::Connection& c) {
         ASSERT_TRUE(store_user_keys_from_phrase(c, fixed_mnemonic()));
         // meta_key is damaged first, but the expected error names user_kex_priv, so the order in
         // which the loader checks the rows decides and not the order of writing.
         put_row(c, kRoleMetaKey, std::vector<std::uint8_t>(1));
         put_row(c, kRoleUserKex, std::vector<std::uint8_t>(33));
       },
       false, "user_kex_priv row is 33 bytes, expected 32"},
      {"meta key absent, no phrase",
       [](const db::Connection& c) {
         // Three sound keys without the fourth, and no phrase to derive it from, count as no key
         // set at all, not as an error.
         for (auto role : {kRoleUserSign, kRoleUserKex, kRoleContentMaster}) put_row(c, role, std::vector<std::uint8_t>(32, 7));
       },
       false, ""},
      {"phrase not UTF-8", [](const db::Connection& c) { put_row(c, kRolePhrase, {0x61, 0xff, 0x62}); }, false,
       "bip39 phrase row is not UTF-8: "},
      {"phrase not a mnemonic", [](const db::Connection& c) { put_row(c, kRolePhrase, bytes("abandon ability")); },
       false, "stored bip39 phrase is invalid: mnemonic has an invalid word count: 2"},
      {"device id stored as text",
       [](const db::Connection& c) {
         put_row(c, kRoleDeviceSign, std::vector<std::uint8_t>(32, 1));
         // The id is kept as 16 raw bytes. Its text form has 32 hex digits and 4 hyphens, hence
         // the 36 in the error.
         put_row(c, kRoleDeviceId, bytes("6ba7b810-9dad-11d1-80b4-00c04fd430c8"));
       },
       true, "device_id row is 36 bytes, expected 16"},
      {"device seed short",
       [](const db::Connection& c) {
         put_row(c, kRoleDeviceSign, std::vector<std::uint8_t>(31, 1));
         put_row(c, kRoleDeviceId, std::vector<std::uint8_t>(16, 1));
       },
       true, "device_sign_priv row is 31 bytes, expected 32"},
      {"device id absent", [](const db::Connection& c) { put_row(c, kRoleDeviceSign, std::vector<std::uint8_t>(32, 1)); },
       true, ""},
  };
  for (const auto& tc : cases) {
    auto c = schema_db();
    tc.setup(c);
    std::string err;
    bool present = false;
    if (tc.device) {
      auto r = load_device_keys(c);
      if (!r) err = r.error().message;
      else present = r->has_value();
    } else {
      auto r = load_user_keys(c);
      if (!r) err = r.error().message;
      else present = r->has_value();
      // The cheap presence check must agree with a full load: true only when the load succeeds
      // with keys, and so false for damaged rows as well as for incomplete sets.
      EXPECT_EQ(user_keys_in_database(c), present && err.empty()) << tc.what;
    }
    if (tc.error.empty()) {
      EXPECT_EQ(err, "") << tc.what;
      EXPECT_FALSE(present) << tc.what;
    } else {
      EXPECT_TRUE(err.starts_with(tc.error)) << tc.what << ": " << err;
      // Matters most for the "abandon ability" case, where the parser's error is passed on and
      // must describe the phrase by its word count without quoting it.
      EXPECT_EQ(err.find("abandon"), std::string::npos) << tc.what;  // no phrase word in any text
    }
  }
}

TEST(Keys, DeviceKeysRoundTripAndKexBackfill) {
  auto c = schema_db();
  const DeviceKeys d = generate_device_identity();
  ASSERT_TRUE(store_device_keys(c, d));
  EXPECT_EQ(row(c, kRoleDeviceId), std::vector<std::uint8_t>(d.device_id.bytes.begin(), d.device_id.bytes.end()));
  auto loaded = load_device_keys(c);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->device_id, d.device_id);
  EXPECT_EQ((*loaded)->device_sign.public_key(), d.device_sign.public_key());
  EXPECT_EQ((*loaded)->device_kex, d.device_kex);

  // Unlike the signing seed and the id, a kex row of the wrong length is no error: the load puts a
  // new 32-byte key in its place.
  put_row(c, kRoleDeviceKex, std::vector<std::uint8_t>(16, 9));  // a pre-kex device
  auto first = load_device_keys(c);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(row(c, kRoleDeviceKex).size(), 32u);
  auto second = load_device_keys(c);
  // Equal keys from two loads show that the replacement was stored and not just returned.
  // Otherwise the device's kex key could change with every load.
  EXPECT_EQ((*second)->device_kex, (*first)->device_kex);
}

TEST(Keys, PairedKeysLeaveThePhraseAbsentAndUserIdComesFromState) {
  auto c = schema_db();
  UserKeys k = derive_user_keys(fixed_mnemonic());
  // Stores finished keys without a phrase, so no phrase row may appear and the load has to work
  // from the four key rows alone.
  ASSERT_TRUE(store_user_keys(c, k));
  EXPECT_FALSE(load_phrase(c)->has_value());
  auto loaded = load_user_keys(c);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_FALSE((*loaded)->user_id);
  EXPECT_EQ((*loaded)->meta_key, k.meta_key);

  ASSERT_TRUE(c.execute("UPDATE sync_state SET user_id = 'not-a-uuid' WHERE id = 1"));
  // An unreadable user_id leaves the field empty but does not fail the load, so the keys stay
  // usable.
  EXPECT_FALSE((*load_user_keys(c))->user_id);
  ASSERT_TRUE(c.execute("UPDATE sync_state SET user_id = '6BA7B810-9DAD-11D1-80B4-00C04FD430C8' WHERE id = 1"));
  // Upper-case input is accepted and printed in lower case, so the id is parsed and not carried
  // along as text.
  EXPECT_EQ((*load_user_keys(c))->user_id->to_string(), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
}

TEST(Keys, RowsCarryTheClock) {
  auto c = schema_db();
  const auto before = now_ms();
  ASSERT_TRUE(store_user_keys_from_phrase(c, fixed_mnemonic()));
  // The write makes five rows, the phrase and four keys. DISTINCT folds them into one value only
  // if they all share the same created_at.
  auto at = c.query_map("SELECT DISTINCT created_at FROM sync_keys", {}, [](const db::Row& r) { return r.integer(0); });
  ASSERT_TRUE(at);
  ASSERT_EQ(at->size(), 1u);  // one clock reading for every row of a write
  EXPECT_GE((*at)[0], before);
}

}  // namespace
}  // namespace velbrin::sync::keys
