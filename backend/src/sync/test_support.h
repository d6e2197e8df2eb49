// Fixtures of the sync key tests: an in-memory database with the full schema, fixed phrases, and
// direct row writes for damaged-state cases.
#pragma once

#include <gtest/gtest.h>

#include "db/handle.h"
#include "db/open.h"
#include "sync/key_rows.h"
#include "sync/keys.h"
#include "sync/primitives/bip39.h"
#include "sync/primitives/test_tools.h"

namespace velbrin::sync::test_support {

// A valid 24-word phrase (entropy 0x00..0x1f); its words are not secret.
inline primitives::Mnemonic fixed_mnemonic(std::uint8_t start = 0) {
  std::uint8_t e[32];
  for (int i = 0; i < 32; ++i) e[i] = static_cast<std::uint8_t>(start + i);
  return *primitives::Mnemonic::from_entropy(e);
}

inline db::Connection schema_db() {
  auto c = db::open_in_memory_with_schema();
  EXPECT_TRUE(c) << (c ? "" : c.error().message);
  return std::move(*c);
}

inline void put_row(const db::Connection& conn, std::string_view role, std::vector<std::uint8_t> bytes) {
  ASSERT_TRUE(key_rows::store_key_row(conn, role, bytes, 1));
}

inline std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace velbrin::sync::test_support
