// The contract suite: a real velbrin_relay process on 127.0.0.1, driven through the relay client,
// on each store.
#include <gtest/gtest.h>

#include "relay/tests/fixtures.h"
#include "relay/tests/relay_process.h"
#include "relay/tests/stores.h"
#include "sync/primitives/x25519.h"
#include "sync/wire/devices.h"
#include "sync/wire/epochs.h"
#include "sync/wire/pairing.h"

namespace velbrin::relay::testing {
namespace {

using namespace std::string_literals;

// The parameterised fixture: a TEST_P below runs once for each store named by the instantiation at
// the end, and starts its own RelayProcess on with_store(), adding command-line options where a
// test needs another mode or limit. The numbers handed to new_account and user_keys are not reused
// from one test to another.
class RelayContract : public RelayStores {};

// Takes one account through three ways of gaining a device: its creation, recovery by the account
// key, and an enrolment token. The refused attempts in between must leave no device behind, which
// the count at the end checks.
TEST_P(RelayContract, EnrolmentInMultiUserMode) {
  RelayProcess relay(with_store());
  Account a = new_account(relay.url(), 1);
  ASSERT_FALSE(a.uid.empty());

  // The same account key cannot create a second account.
  auto again = wire::enroll::init_account(relay.url(), a.user, keys::generate_device_identity(), "x");
  // An ASSERT and not an EXPECT, because the next line reads error(), which is there only when the
  // call failed. The same pairing recurs throughout the suite.
  ASSERT_FALSE(again);
  EXPECT_NE(wire::enroll::display_enroll_error(again.error()).find("409"), std::string::npos);

  // Recovery finds the account by its key; a device id cannot be registered twice.
  auto d2 = keys::generate_device_identity();
  auto rec = wire::enroll::recover(relay.url(), a.user, d2, "restored");
  ASSERT_TRUE(rec) << wire::enroll::display_enroll_error(rec.error());
  EXPECT_EQ(rec->user_id, a.uid);
  EXPECT_EQ(rec->device_id, d2.device_id.to_string());
  EXPECT_FALSE(wire::enroll::recover(relay.url(), a.user, d2, "restored"));
  // No account was created under these keys, so recovery has nothing to find and the relay answers
  // 404.
  auto unknown = wire::enroll::recover(relay.url(), user_keys(99), keys::generate_device_identity(), "x");
  ASSERT_FALSE(unknown);
  EXPECT_NE(wire::enroll::display_enroll_error(unknown.error()).find("relay returned 404"), std::string::npos);

  // A token minted by the admin command enrols once.
  std::string token = relay.mint_token(a.uid);
  // The relay's log is printed on failure because mint_token hands back a plain string, with no
  // error to show.
  ASSERT_EQ(token.size(), 36u) << relay.log_text();
  auto d3 = keys::generate_device_identity();
  // This attempt comes before the good one on purpose: a refused signature must neither use up the
  // token nor register d3, since the next call enrols the same device with the same token.
  auto wrong = wire::enroll::enroll(relay.url(), user_keys(2), d3, token, "wrong account key");
  ASSERT_FALSE(wrong);  // the signature is checked under the account's stored key
  auto en = wire::enroll::enroll(relay.url(), a.user, d3, token, "by token");
  ASSERT_TRUE(en) << wire::enroll::display_enroll_error(en.error());
  EXPECT_EQ(en->user_id, a.uid);
  // A fresh device identity rules out a clash of device ids, so the refusal is about the token. A
  // used token answers 404, like an unknown one; 410 is kept for an expired one.
  auto reuse = wire::enroll::enroll(relay.url(), a.user, keys::generate_device_identity(), token, "again");
  ASSERT_FALSE(reuse);
  EXPECT_NE(wire::enroll::display_enroll_error(reuse.error()).find("404"), std::string::npos);

  // Signed by d3, so the call also shows that a device enrolled by token can make requests. The
  // three rows are the account's first device, d2 and d3.
  auto list = wire::devices::list_devices(relay.url(), d3, a.uid);
  ASSERT_TRUE(list) << text(list);
  EXPECT_EQ(list->size(), 3u);
}

// The first sign-up claims the relay; after that, neither self-enrolment nor ordinary account
// creation may add another account.
TEST_P(RelayContract, SelfEnrolmentInSingleUserMode) {
  RelayProcess relay(with_store({"--mode", "single_user"}));
  auto u = user_keys(3);
  auto first = wire::enroll::self_enroll(relay.url(), u, keys::generate_device_identity(), "only");
  ASSERT_TRUE(first) << wire::enroll::display_enroll_error(first.error());
  auto second = wire::enroll::self_enroll(relay.url(), user_keys(4), keys::generate_device_identity(), "late");
  ASSERT_FALSE(second);
  // The whole text is compared, which pins the status, the code and the message together.
  EXPECT_EQ(wire::enroll::display_enroll_error(second.error()),
            "relay returned 409 relay_already_claimed: this relay already has a registered user");
  EXPECT_FALSE(wire::enroll::init_account(relay.url(), user_keys(5), keys::generate_device_identity(), "x"));
}

// Follows entries along their full path: device A offers them, uploads the blobs asked for and
// offers them again, then device B pages through the log and fetches the contents. The later
// checks reuse ups, blobs and seqs by index, so the three must stay in the same order.
TEST_P(RelayContract, TwoDevicesExchangeOperations) {
  RelayProcess relay(with_store());
  Account a = new_account(relay.url(), 6);
  auto b = recover_device(relay.url(), a);

  std::vector<std::vector<std::uint8_t>> blobs;
  std::vector<wire::UploadOp> ups;
  for (int i = 0; i < 5; ++i) {
    // Blob sizes run from 100 to 104 bytes. Only the last entry goes to stream 3, the others to
    // stream 0, so the filtered read further down must find exactly one.
    blobs.push_back(random_blob(100 + static_cast<std::size_t>(i)));
    ups.push_back(upload_for(blobs.back(), i == 4 ? 3 : 0));
  }
  auto offer = wire::post_ops(relay.url(), a.device, a.uid, ups);
  ASSERT_TRUE(offer) << text(offer);
  // Nothing is in the log yet, so the offer acknowledges nothing and asks for all five blobs.
  EXPECT_TRUE(offer->ack.empty());
  ASSERT_EQ(offer->need_upload.size(), 5u);

  // A blob that is not what was announced is refused and changes nothing.
  auto bad = wire::put_blob(relay.url(), a.device, a.uid, ups[0].blob_hash, random_blob(100));
  // The bytes sent are 100 long, just like blobs[0], so it is the hash and not the length that
  // gives them away. The entry must stay pending, because the loop below uploads the right bytes
  // under the same hash.
  ASSERT_FALSE(bad);
  EXPECT_NE(text(bad.error()).find("400 hash_mismatch"), std::string::npos);

  std::vector<std::int64_t> seqs;
  // A sequence number is assigned when a blob is committed, not when its entry is offered, so the
  // order of these uploads decides the order of the log.
  for (int i = 0; i < 5; ++i) {
    auto put = wire::put_blob(relay.url(), a.device, a.uid, ups[i].blob_hash, blobs[i]);
    ASSERT_TRUE(put) << text(put);
    seqs.push_back(put->user_seq);
  }
  EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end()));

  // Offering again is acknowledged with the same sequence numbers.
  auto again = wire::post_ops(relay.url(), a.device, a.uid, ups);
  ASSERT_TRUE(again) << text(again);
  EXPECT_TRUE(again->need_upload.empty());
  ASSERT_EQ(again->ack.size(), 5u);
  // Compared by position: the acknowledgements have to come back in the order of the offer.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(again->ack[i].user_seq, seqs[i]);

  // Device B pages through the log.
  std::vector<wire::RemoteOp> seen;
  std::int64_t since = 0;
  // With a limit of 2 the five entries come as pages of 2, 2 and 1, and has_more turns false on
  // the third. The bound of 10 ends the loop should has_more stay true.
  for (int pages = 0; pages < 10; ++pages) {
    auto page = wire::get_ops(relay.url(), b, a.uid, since, 2, std::nullopt);
    ASSERT_TRUE(page) << text(page);
    for (auto& op : page->ops) seen.push_back(op);
    // The next page starts after the last entry seen. The check keeps back() from being called on
    // an empty page.
    if (!page->ops.empty()) since = page->ops.back().user_seq;
    if (!page->has_more) break;
  }
  ASSERT_EQ(seen.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(seen[i].blob_hash, ups[i].blob_hash);
    // The entry names the device that uploaded it, not the one reading.
    EXPECT_EQ(seen[i].device_id, a.device.device_id.to_string());
    auto bytes = wire::fetch_entry_blob(relay.url(), b, a.uid, seen[i]);
    ASSERT_TRUE(bytes) << text(bytes);
    EXPECT_EQ(*bytes, blobs[i]);
  }
  auto snapshots = wire::get_ops(relay.url(), b, a.uid, 0, 500, 3);
  ASSERT_TRUE(snapshots) << text(snapshots);
  ASSERT_EQ(snapshots->ops.size(), 1u);
  EXPECT_EQ(snapshots->ops[0].stream_id, 3);

  // The pull refuses an entry whose blob is not what the entry names.
  wire::RemoteOp swapped = seen[0];
  // The relay does hold the blob of seen[1], so the download itself can succeed; the client has to
  // notice that the bytes do not fit the rest of the entry. Malformed, and not a relay status,
  // shows that the refusal is the client's own.
  swapped.blob_hash = seen[1].blob_hash;
  auto mismatch = wire::fetch_entry_blob(relay.url(), b, a.uid, swapped);
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(std::holds_alternative<wire::wire_error::Malformed>(mismatch.error())) << text(mismatch.error());

  // A well-formed name that was not uploaded passes the client's path check and gets its 404 from
  // the relay.
  auto missing = wire::get_blob(relay.url(), b, a.uid, std::string(64, 'a'));
  ASSERT_FALSE(missing);
  EXPECT_NE(text(missing.error()).find("relay returned 404 not_found"), std::string::npos);

  // An entry sealed under an epoch the relay does not know is refused.
  auto future = upload_for(random_blob(10), 0, 7);
  auto refused = wire::post_ops(relay.url(), a.device, a.uid, {future});
  // The account has published no epoch, so epoch 7 is unknown. The refusal comes at the offer,
  // before any blob is sent.
  ASSERT_FALSE(refused);
  EXPECT_NE(text(refused.error()).find("409 unknown_epoch"), std::string::npos);
}

// A plain TEST, since no store or relay process takes part. The word "refusing" in the message
// tells the client's own check from a failed connection.
TEST(RelayClient, PathValuesAreCheckedBeforeAnyRequest) {
  auto d = keys::generate_device_identity();
  // Nothing listens here: a request would fail as a connection error, not as a refusal.
  const std::string relay = "http://127.0.0.1:9";
  const std::string uid = "3f2c9a4e-8b1d-4c7a-9e02-5d6f7a8b9c0d";
  // The three cases are a blob name that climbs out of its path, a name of the right length but in
  // upper-case hex, and a user id that climbs out.
  for (auto r : {wire::get_blob(relay, d, uid, "../../../v1/users/x"), wire::get_blob(relay, d, uid, std::string(64, 'A')),
                 wire::get_blob(relay, d, "../" + uid, std::string(64, 'a'))}) {
    ASSERT_FALSE(r);
    EXPECT_NE(text(r.error()).find("refusing"), std::string::npos) << text(r.error());
  }
  // In a URL, "?" would end the path and start a query, and "#" would start a fragment, so such a
  // token could not arrive as one path segment.
  auto tok = wire::pair_status(relay, uid, "x?y#z");
  ASSERT_FALSE(tok);
  EXPECT_NE(text(tok.error()).find("refusing pair token"), std::string::npos);
  // The ids are well formed here, which leaves the address to refuse: plain http to a host that is
  // not this machine.
  auto url = wire::pair_status("http://example.com", uid, uid);
  ASSERT_FALSE(url);
  EXPECT_NE(text(url.error()).find("refusing relay URL"), std::string::npos);
}

// Works with three devices: A creates the account, B is recovered and later revoked, and C is
// paired and lacks a key-exchange key until it publishes one.
TEST_P(RelayContract, DevicesRevocationAndKeyExchangeBackfill) {
  RelayProcess relay(with_store());
  Account a = new_account(relay.url(), 8);
  auto b = recover_device(relay.url(), a);

  // A device published without a key-exchange key (as pairing registers it) backfills it.
  auto start = wire::pair_start(relay.url(), a.device, a.uid, 300);
  ASSERT_TRUE(start) << text(start);
  std::vector<std::uint8_t> e(32);
  sync::primitives::random_bytes(e);
  auto eph_pub = encoding::base64_encode(sync::primitives::x25519_public(std::span<const std::uint8_t, 32>(e.data(), 32)));
  // Pairing has a fixed order: the ephemeral key, the wrapped bundle, then finalising, which is
  // refused while no bundle is there. The bundle is random bytes here, as the relay stores it
  // without opening it.
  ASSERT_TRUE(wire::pair_upload_ephemeral(relay.url(), a.uid, start->pair_token, eph_pub));
  ASSERT_TRUE(wire::pair_post_wrapped(relay.url(), a.device, a.uid, start->pair_token, encoding::base64_encode(random_blob(200))));
  auto c = keys::generate_device_identity();
  auto cpub = c.device_sign.public_key();
  ASSERT_TRUE(wire::pair_finalize(relay.url(), a.device, a.uid, start->pair_token, encoding::base64_encode(cpub),
                                  c.device_id.to_string(), "paired", encoding::base64_encode(a.user.user_sign.sign(cpub))));
  auto filled = wire::devices::backfill_device_kex(relay.url(), c, a.uid);
  ASSERT_TRUE(filled) << text(filled);
  // True means that this call published the key. The second call finds it in place and answers
  // false, which is a success and not an error.
  EXPECT_TRUE(*filled);
  auto twice = wire::devices::backfill_device_kex(relay.url(), c, a.uid);
  ASSERT_TRUE(twice);
  EXPECT_FALSE(*twice);

  // A device may publish only its own key.
  auto other = wire::devices::put_device_kex(relay.url(), c, a.uid, b.device_id.to_string(), eph_pub);
  ASSERT_FALSE(other);
  EXPECT_NE(text(other.error()).find("403"), std::string::npos);

  ASSERT_TRUE(wire::devices::revoke_device(relay.url(), a.device, a.uid, b.device_id.to_string()));
  ASSERT_TRUE(wire::devices::revoke_device(relay.url(), a.device, a.uid, b.device_id.to_string()));  // idempotent
  auto unknown = wire::devices::revoke_device(relay.url(), a.device, a.uid, keys::generate_device_identity().device_id.to_string());
  ASSERT_FALSE(unknown);
  EXPECT_NE(text(unknown.error()).find("relay returned 404"), std::string::npos);
  // A revoked device is still known to the relay and gets 403 device_revoked; after its account is
  // deleted it would get 401 unknown_device instead.
  auto after = wire::get_ops(relay.url(), b, a.uid, 0, 10, std::nullopt);
  ASSERT_FALSE(after);
  EXPECT_NE(text(after.error()).find("relay returned 403 device_revoked"), std::string::npos);

  auto list = wire::devices::list_devices(relay.url(), a.device, a.uid);
  ASSERT_TRUE(list) << text(list);
  ASSERT_EQ(list->size(), 3u);
  // Revoking keeps the row, so B is still listed. Comparing the two booleans checks both
  // directions: B has a revocation time and the others have none. C has its key-exchange key from
  // the backfill above.
  for (const auto& d : *list) {
    EXPECT_EQ(d.revoked_at.has_value(), d.id == b.device_id.to_string()) << d.id;
    EXPECT_TRUE(d.device_kex_pub.has_value());
  }
}

// A new account stands at epoch 0, so the first epoch to publish is 1. The test then checks who
// can read which wrapped key, and that the recovery key cannot be changed once set.
TEST_P(RelayContract, EpochsAndRecoveryKeys) {
  RelayProcess relay(with_store());
  Account a = new_account(relay.url(), 10);
  auto b = recover_device(relay.url(), a);
  const std::string bid = b.device_id.to_string();
  auto w1 = random_blob(120), w2 = random_blob(130), sig = random_blob(64);

  auto pub = wire::epochs::publish_epoch(relay.url(), a.device, a.uid, 1,
                                         {{bid, w1}, {"recovery", w2}}, {{bid, sig}});
  ASSERT_TRUE(pub) << text(pub);
  EXPECT_EQ(*pub, 1);
  // Only current + 1 is accepted: a second device publishing the same number loses.
  for (std::int64_t n : {1, 3}) {
    auto conflict = wire::epochs::publish_epoch(relay.url(), b, a.uid, n, {{bid, w1}}, {});
    ASSERT_FALSE(conflict);
    EXPECT_NE(text(conflict.error()).find("relay returned 409 epoch_conflict"), std::string::npos);
  }
  // Recipients must be active devices of the account or the recovery key.
  auto stranger = wire::epochs::publish_epoch(relay.url(), a.device, a.uid, 2,
                                              {{keys::generate_device_identity().device_id.to_string(), w1}}, {});
  // Epoch 2 is the next number and would be accepted, so the unknown recipient is what gets this
  // refused. The refusal must not advance the epoch, which current_epoch confirms below.
  ASSERT_FALSE(stranger);

  auto keys_b = wire::epochs::get_epoch_keys(relay.url(), b, a.uid);
  ASSERT_TRUE(keys_b) << text(keys_b);
  EXPECT_EQ(keys_b->current_epoch, 1);
  // Epoch 1 carried a key wrapped for "recovery" although no recovery key is stored yet;
  // publishing does not depend on it.
  EXPECT_FALSE(keys_b->recovery_kex_pub);
  ASSERT_EQ(keys_b->rows.size(), 1u);
  EXPECT_EQ(keys_b->rows[0].second, w1);
  auto keys_a = wire::epochs::get_epoch_keys(relay.url(), a.device, a.uid);
  ASSERT_TRUE(keys_a);
  EXPECT_TRUE(keys_a->rows.empty());  // rows wrapped to the requesting device only

  std::string rk = encoding::base64_encode(random_blob(32));
  ASSERT_TRUE(wire::epochs::put_recovery_key(relay.url(), a.device, a.uid, rk));
  // Storing the same recovery key again succeeds, even from another device. Only a different key
  // is a conflict, and the stored one must survive it.
  ASSERT_TRUE(wire::epochs::put_recovery_key(relay.url(), b, a.uid, rk));
  auto other = wire::epochs::put_recovery_key(relay.url(), b, a.uid, encoding::base64_encode(random_blob(32)));
  ASSERT_FALSE(other);
  EXPECT_NE(text(other.error()).find("409"), std::string::npos);
  auto again = wire::epochs::get_epoch_keys(relay.url(), b, a.uid);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->recovery_kex_pub, rk);
  auto rec = wire::epochs::get_recovery_key(relay.url(), b, a.uid);
  ASSERT_TRUE(rec) << text(rec);
  ASSERT_EQ(rec->size(), 1u);
  // Each row pairs an epoch with its wrapped key. This call returns w2, the row addressed to
  // "recovery", and not w1, which was wrapped for B.
  EXPECT_EQ((*rec)[0].first, 1);
  EXPECT_EQ((*rec)[0].second, w2);

  // Entries of the new epoch are now accepted.
  EXPECT_TRUE(wire::post_ops(relay.url(), a.device, a.uid, {upload_for(random_blob(8), 0, 1)}));
}

// Plays both sides of a pairing. Calls with a.device come from the enrolled device; calls with the
// qr values come from the new one, which has no identity yet and presents only the token.
TEST_P(RelayContract, PairingStateMachine) {
  RelayProcess relay(with_store());
  Account a = new_account(relay.url(), 12);
  auto start = wire::pair_start(relay.url(), a.device, a.uid, 5);  // clamped up to 60 s
  ASSERT_TRUE(start) << text(start);
  std::string code = wire::write_qr_payload({relay.url(), a.uid, start->pair_token});
  // The added newline stands for what a pasted or scanned code may carry; parsing has to accept
  // it.
  auto qr = wire::parse_qr_payload(code + "\n");
  ASSERT_TRUE(qr) << qr.error().message;

  auto st = wire::pair_status(qr->relay, qr->uid, qr->tok);
  ASSERT_TRUE(st) << text(st);
  EXPECT_EQ(st->status, "pending");
  // The session exists but holds no ephemeral key yet. That is a 404 as well, so a caller waiting
  // for the key has to treat it as not there yet.
  auto not_yet = wire::pair_fetch_ephemeral(relay.url(), a.device, a.uid, start->pair_token);
  ASSERT_FALSE(not_yet);
  EXPECT_NE(text(not_yet.error()).find("404"), std::string::npos);
  auto no_bundle = wire::pair_fetch_wrapped(qr->relay, qr->uid, qr->tok);
  ASSERT_FALSE(no_bundle);
  EXPECT_NE(text(no_bundle.error()).find("404"), std::string::npos);

  std::string eph = encoding::base64_encode(random_blob(32));
  ASSERT_TRUE(wire::pair_upload_ephemeral(qr->relay, qr->uid, qr->tok, eph));
  auto second = wire::pair_upload_ephemeral(qr->relay, qr->uid, qr->tok, encoding::base64_encode(random_blob(32)));
  ASSERT_FALSE(second);  // first upload wins
  EXPECT_NE(text(second.error()).find("409"), std::string::npos);
  auto got = wire::pair_fetch_ephemeral(relay.url(), a.device, a.uid, start->pair_token);
  ASSERT_TRUE(got) << text(got);
  EXPECT_EQ(*got, eph);

  auto c = keys::generate_device_identity();
  auto cpub = c.device_sign.public_key();
  std::string bundle = encoding::base64_encode(random_blob(500));
  // Finalising before the bundle is deposited is refused.
  EXPECT_FALSE(wire::pair_finalize(relay.url(), a.device, a.uid, start->pair_token, encoding::base64_encode(cpub),
                                   c.device_id.to_string(), "new", encoding::base64_encode(a.user.user_sign.sign(cpub))));
  ASSERT_TRUE(wire::pair_post_wrapped(relay.url(), a.device, a.uid, start->pair_token, bundle));
  auto fetched = wire::pair_fetch_wrapped(qr->relay, qr->uid, qr->tok);
  ASSERT_TRUE(fetched) << text(fetched);
  EXPECT_EQ(*fetched, bundle);
  // A signature that is not the account's is refused.
  auto forged = wire::pair_finalize(relay.url(), a.device, a.uid, start->pair_token, encoding::base64_encode(cpub),
                                    c.device_id.to_string(), "new", encoding::base64_encode(user_keys(13).user_sign.sign(cpub)));
  // The request is signed by an enrolled device, but the new device's key is signed by a foreign
  // account key. The refusal must leave the session open and the device id free, since the next
  // call uses both.
  ASSERT_FALSE(forged);
  ASSERT_TRUE(wire::pair_finalize(relay.url(), a.device, a.uid, start->pair_token, encoding::base64_encode(cpub),
                                  c.device_id.to_string(), "new", encoding::base64_encode(a.user.user_sign.sign(cpub))));
  auto ready = wire::pair_status(qr->relay, qr->uid, qr->tok);
  ASSERT_TRUE(ready) << text(ready);
  EXPECT_EQ(ready->status, "ready");
  // Finalising records the device id in the session, so the new device can learn from the status
  // alone which device and account it now belongs to.
  EXPECT_EQ(ready->device_id, c.device_id.to_string());
  EXPECT_EQ(ready->user_id, a.uid);

  // The new device is enrolled and signs its own requests.
  EXPECT_TRUE(wire::get_ops(relay.url(), c, a.uid, 0, 1, std::nullopt)) ;
  // The device id serves only as a well-formed token that was not issued: it passes the client's
  // check and reaches the relay.
  auto unknown = wire::pair_status(relay.url(), a.uid, keys::generate_device_identity().device_id.to_string());
  ASSERT_FALSE(unknown);
  EXPECT_NE(text(unknown.error()).find("404 pair_token_unknown"), std::string::npos);
}

TEST_P(RelayContract, QuotaEmailAndAccountDeletion) {
  RelayProcess relay(with_store({"--quota-bytes", "1000"}));
  Account a = new_account(relay.url(), 14);
  auto b = recover_device(relay.url(), a);
  auto q = wire::get_quota(relay.url(), a.device, a.uid);
  ASSERT_TRUE(q) << text(q);
  EXPECT_EQ(q->used, 0);
  EXPECT_EQ(q->cap, 1000);

  auto blob = random_blob(600);
  auto up = upload_for(blob);
  ASSERT_TRUE(wire::post_ops(relay.url(), a.device, a.uid, {up}));
  ASSERT_TRUE(wire::put_blob(relay.url(), a.device, a.uid, up.blob_hash, blob));
  // The offer of a second 600 bytes is accepted, as announced entries do not count as used. The
  // upload is refused, because 600 + 600 = 1200 exceeds the cap of 1000, and the used bytes stay
  // at 600.
  auto big = random_blob(600);
  auto up2 = upload_for(big);
  ASSERT_TRUE(wire::post_ops(relay.url(), a.device, a.uid, {up2}));
  auto over = wire::put_blob(relay.url(), a.device, a.uid, up2.blob_hash, big);
  ASSERT_FALSE(over);
  EXPECT_NE(text(over.error()).find("413 quota_exceeded"), std::string::npos);
  q = wire::get_quota(relay.url(), a.device, a.uid);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->used, 600);

  auto st = wire::get_email_status(relay.url(), a.device);
  ASSERT_TRUE(st) << text(st);
  EXPECT_FALSE(st->email);
  auto bad = wire::set_account_email(relay.url(), a.device, "not-an-address", "long enough password");
  ASSERT_FALSE(bad);
  EXPECT_NE(text(bad.error()).find("bad_email"), std::string::npos);
  auto weak = wire::set_account_email(relay.url(), a.device, "me@example.org", "short");
  ASSERT_FALSE(weak);
  EXPECT_NE(text(weak.error()).find("bad_password"), std::string::npos);
  // The quotes and the backslash check that the password survives being escaped in the request
  // body.
  ASSERT_TRUE(wire::set_account_email(relay.url(), a.device, "me@example.org", "a \"quoted\" \\ password"));
  // Read by B although A set it: the address belongs to the account and not to a device. It stays
  // unverified, since no verification token has been presented.
  st = wire::get_email_status(relay.url(), b);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->email, "me@example.org");
  EXPECT_FALSE(st->verified);

  ASSERT_TRUE(wire::delete_user(relay.url(), a.device, a.uid));
  // B was never revoked; its row went with the account, so the relay no longer knows the device at
  // all. The last check makes sure that the uploaded blob is gone too.
  auto gone = wire::get_ops(relay.url(), b, a.uid, 0, 1, std::nullopt);
  ASSERT_FALSE(gone);
  EXPECT_NE(text(gone.error()).find("401 unknown_device"), std::string::npos);
  EXPECT_FALSE(content_left(relay, a.uid));
}

TEST_P(RelayContract, AccountDeletionCanBeTurnedOff) {
  RelayProcess relay(with_store({"--no-account-deletion"}));
  Account a = new_account(relay.url(), 16);
  auto r = wire::delete_user(relay.url(), a.device, a.uid);
  ASSERT_FALSE(r);
  EXPECT_NE(text(r.error()).find("relay returned 403 endpoint_disabled"), std::string::npos);
}

// GoogleTest runs a TEST_P only for the parameters of an instantiation, so a store left out here
// is not covered by the suite.
INSTANTIATE_RELAY_STORES(RelayContract);

}  // namespace
}  // namespace velbrin::relay::testing
