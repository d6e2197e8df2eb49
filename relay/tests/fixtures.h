// Accounts and devices for the contract suite, made with the real key code.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "encoding/base64.h"
#include "sync/keys.h"
#include "sync/primitives/bip39.h"
#include "sync/primitives/hash.h"
#include "sync/primitives/random.h"
#include "sync/wire/enroll.h"
#include "sync/wire/ops.h"

namespace velbrin::relay::testing {

namespace keys = sync::keys;
namespace wire = sync::wire;

// Deterministic: entropy byte i is seed * 7 + i modulo 256, so seed 90 starts at 630 mod 256 =
// 118. As 7 is odd, two different seeds never give the same entropy.
inline keys::UserKeys user_keys(std::uint8_t seed) {
  std::uint8_t e[32];
  for (int i = 0; i < 32; ++i) e[i] = static_cast<std::uint8_t>(seed * 7 + i);
  return keys::derive_user_keys(*sync::primitives::Mnemonic::from_entropy(e));
}

// uid is the id the relay answered with; it stays empty when creation failed, so check it before
// signing requests with it.
struct Account {
  keys::UserKeys user;
  keys::DeviceKeys device;
  std::string uid;
};

inline Account new_account(const std::string& relay, std::uint8_t seed) {
  Account a{user_keys(seed), keys::generate_device_identity(), ""};
  auto r = wire::enroll::init_account(relay, a.user, a.device, "first device");
  // EXPECT rather than ASSERT, which cannot be used in a function returning a value: after a
  // failure the caller still gets an Account.
  EXPECT_TRUE(r) << (r ? "" : wire::enroll::display_enroll_error(r.error()));
  if (r) a.uid = r->user_id;
  return a;
}

// Enrols a fresh device with the account's user keys, leaving a.device untouched; the new keys are
// returned even if enrolment failed.
inline keys::DeviceKeys recover_device(const std::string& relay, const Account& a, const char* label = "second") {
  auto d = keys::generate_device_identity();
  auto r = wire::enroll::recover(relay, a.user, d, label);
  EXPECT_TRUE(r) << (r ? "" : wire::enroll::display_enroll_error(r.error()));
  return d;
}

inline std::vector<std::uint8_t> random_blob(std::size_t n) {
  std::vector<std::uint8_t> b(n);
  sync::primitives::random_bytes(b);
  return b;
}

// Hash and size come from blob, so upload these same bytes afterwards; the base64 field is 32 new
// random bytes on each call.
inline wire::UploadOp upload_for(const std::vector<std::uint8_t>& blob, std::int32_t stream = 0, std::int64_t epoch = 0) {
  return wire::UploadOp{sync::primitives::blake3_hex(blob), blob.size(), encoding::base64_encode(random_blob(32)),
                        "page_set", stream, epoch};
}

inline std::string text(const wire::WireError& e) { return wire::display_wire_error(e); }

template <typename T>
std::string text(const wire::WireResult<T>& r) {
  return r ? std::string("ok") : wire::display_wire_error(r.error());
}

}  // namespace velbrin::relay::testing
