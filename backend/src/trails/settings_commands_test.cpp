/*
 * Runs the settings commands against a test database and checks what they leave behind: the stored
 * row, the nudge to the sync worker and the recorded operation. The typed commands for the lock
 * timeout and onboarding share their text rows with set_setting, so the tests write raw strings
 * through one and read them through the other. Operations pile up within a test, oldest first, so
 * the order of writes decides which index or count an expectation uses.
 */
#include "trails/settings_commands.h"

#include <gtest/gtest.h>

#include "trails/test_support.h"

namespace velbrin::trails {
namespace {

using trails::testing::Env;

// Keys are matched by exact case: "ui_scale" leaves no operation, while "UI_SCALE" is an ordinary
// recorded key. An empty value is still a value, stored and recorded like the others.
TEST(SettingsCommands, WritesRecordUnlessDeviceLocalAndAlwaysNudge) {
  Env env;
  EXPECT_EQ(get_setting(*env.db, "canvas_tone").value(), std::nullopt);
  struct Case {
    std::string key, value;
    bool recorded;
  } cases[] = {{"canvas_tone", "warm", true}, {"ui_scale", "1.25", false}, {"UI_SCALE", "2", true},
               {"restore_last_page", "", true}, {"encryption_enabled", "true", false}};
  // Running total over the table: after the five writes it stands at 1, 1, 2, 3, 3.
  std::size_t expected_ops = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(set_setting(*env.db, *env.engine, env.slot, c.key, c.value));
    EXPECT_EQ(get_setting(*env.db, c.key).value(), c.value) << c.key;
    // Asking also clears the due time, so each round sees only its own nudge, and a key that is
    // not recorded must still cause one.
    EXPECT_TRUE(env.nudged()) << c.key;
    if (c.recorded) ++expected_ops;
    auto ops = env.ops();
    ASSERT_EQ(ops.size(), expected_ops) << c.key;
    if (c.recorded) {
      EXPECT_EQ(ops.back().kind, "setting_op");
      EXPECT_EQ(ops.back().doc_id, std::nullopt);
      // The whole object is compared, so an extra or missing field fails as well as a wrong value.
      EXPECT_EQ(Env::unstamped(ops.back()), (nlohmann::json{{"op", "set"}, {"key", c.key}, {"value", c.value}}));
    }
  }
  env.expect_payloads_canonical();
}

// The entire text must be an optional sign followed by digits that fit in 64 bits. Anything else
// reads as no timeout, not as an error: 9223372036854775807 is accepted, while one more gives
// nullopt instead of being clamped.
TEST(SettingsCommands, LockTimeoutParsesOnlyPlainDecimals) {
  Env env;
  EXPECT_EQ(get_lock_timeout(*env.db).value(), std::nullopt);
  ASSERT_TRUE(set_lock_timeout(*env.db, *env.engine, env.slot, -5));
  // Reading the row directly pins the stored text apart from the getter's parsing, and shows that
  // a negative number is kept as given.
  EXPECT_EQ(env.opt_text("SELECT value FROM settings WHERE key = 'lock_timeout_minutes'"), "-5");
  EXPECT_EQ(get_lock_timeout(*env.db).value(), -5);
  EXPECT_TRUE(env.nudged());
  struct Case {
    const char* stored;
    std::optional<std::int64_t> answer;
  } cases[] = {{"+15", 15},        {"0", 0},     {"5 ", std::nullopt},   {" 5", std::nullopt},
               {"1.5", std::nullopt}, {"1e3", std::nullopt}, {"", std::nullopt}, {"-", std::nullopt},
               {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
               {"9223372036854775808", std::nullopt}, {"ten", std::nullopt}};
  for (const auto& c : cases) {
    ASSERT_TRUE(set_setting(*env.db, *env.engine, env.slot, "lock_timeout_minutes", c.stored));
    EXPECT_EQ(get_lock_timeout(*env.db).value(), c.answer) << '"' << c.stored << '"';
  }
}

TEST(SettingsCommands, OnboardingIsExactlyTrue) {
  Env env;
  // With no row stored yet, the answer is false and not an error.
  EXPECT_FALSE(check_onboarding_complete(*env.db).value());
  for (const char* v : {"TRUE", "1", "true "}) {
    ASSERT_TRUE(set_setting(*env.db, *env.engine, env.slot, "onboarding_complete", v));
    EXPECT_FALSE(check_onboarding_complete(*env.db).value()) << v;
  }
  ASSERT_TRUE(mark_onboarding_complete(*env.db, *env.engine, env.slot));
  EXPECT_TRUE(check_onboarding_complete(*env.db).value());
  EXPECT_EQ(Env::unstamped(env.ops().back()),
            (nlohmann::json{{"op", "set"}, {"key", "onboarding_complete"}, {"value", "true"}}));
}

// The in-memory flag follows the call even when the database part fails, so a caller that gets an
// error back must still expect the new flag value.
TEST(SettingsCommands, CloseToTrayFlagChangesEvenOnPoisonedLock) {
  Env env;
  std::atomic<bool> flag{false};
  ASSERT_TRUE(set_close_to_tray(flag, *env.db, *env.engine, env.slot, true));
  EXPECT_TRUE(flag.load());
  EXPECT_EQ(env.opt_text("SELECT value FROM settings WHERE key = 'close_to_tray'"), "true");
  EXPECT_TRUE(env.nudged());
  env.poison();
  auto r = set_close_to_tray(flag, *env.db, *env.engine, env.slot, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "poisoned lock: another task failed inside");
  EXPECT_FALSE(flag.load());
  // Reading meets the same lock, so it fails with the same text whatever the key.
  EXPECT_EQ(get_setting(*env.db, "x").error().message, "poisoned lock: another task failed inside");
}

TEST(SettingsCommands, MissingTableAnswersTheDatabaseText) {
  // This database is opened without the schema, so SQLite's own message must come through
  // unchanged.
  auto mem = db::open_in_memory();
  ASSERT_TRUE(mem);
  db::DbHandle bare(std::move(*mem));
  auto r = get_setting(bare, "k");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "no such table: settings");
}

// Storing a new account lock rewrites the earlier account_lock operations in place, replacing
// their value with a plain "off".
TEST(SettingsCommands, NewAccountLockScrubsOlderPassphrases) {
  Env env;
  const std::string on1 = R"({"on":true,"passphrase":"first secret"})";
  const std::string on2 = R"({"on":true,"passphrase":"second secret"})";
  ASSERT_TRUE(set_setting(*env.db, *env.engine, env.slot, "account_lock", on1));
  // The same text under another key shows that scrubbing goes by key and does not search for the
  // secret.
  ASSERT_TRUE(set_setting(*env.db, *env.engine, env.slot, "canvas_tone", "first secret"));
  ASSERT_TRUE(set_setting(*env.db, *env.engine, env.slot, "account_lock", on2));
  auto ops = env.ops();
  // Still three operations: the old one is rewritten, neither deleted nor followed by an extra
  // one.
  ASSERT_EQ(ops.size(), 3u);
  EXPECT_EQ(Env::unstamped(ops[0])["value"], R"({"on":false})");
  // Other keys and the newest lock stay as recorded.
  EXPECT_EQ(Env::unstamped(ops[1])["value"], "first secret");
  EXPECT_EQ(Env::unstamped(ops[2])["value"], on2);
  // The raw payload is searched, so the secret cannot linger in some other field.
  EXPECT_EQ(ops[0].payload.find("first secret"), std::string::npos);
  // The rewritten operation keeps a timestamp; indexing a missing key would yield null and fail
  // here too.
  EXPECT_NE(nlohmann::json::parse(ops[0].payload)["hlc_ts"], nullptr);
  env.expect_payloads_canonical();
}

// A stored value that says "off" but still names a passphrase loses it too.
TEST(SettingsCommands, OffValueNamingAPassphraseIsScrubbed) {
  Env env;
  ASSERT_TRUE(set_setting(*env.db, *env.engine, env.slot, "account_lock", R"({"on":false,"passphrase":"stale"})"));
  // The second write triggers the scrub of the first, whose "on" was already false: the passphrase
  // field alone is reason enough.
  ASSERT_TRUE(set_setting(*env.db, *env.engine, env.slot, "account_lock", R"({"on":false})"));
  auto ops = env.ops();
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(Env::unstamped(ops[0])["value"], R"({"on":false})");
  EXPECT_EQ(ops[0].payload.find("stale"), std::string::npos);
  env.expect_payloads_canonical();
}

}  // namespace
}  // namespace velbrin::trails
