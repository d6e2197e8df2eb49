// Both stores under one suite: a value-parametrised fixture whose tests run once on the embedded
// store (a data folder) and once on PostgreSQL (a fresh database in the run's shared cluster).
//
//   class RelayContract : public RelayStores {};
//   TEST_P(RelayContract, Something) {
//     RelayProcess relay(with_store({"--mode", "single_user"}));
//     ...
//   }
//   INSTANTIATE_RELAY_STORES(RelayContract);
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "relay/tests/pg_cluster.h"
#include "relay/tests/relay_process.h"

namespace velbrin::relay::testing {

enum class StoreKind { Sqlite, Postgres };

inline std::string store_kind_name(const ::testing::TestParamInfo<StoreKind>& info) {
  return info.param == StoreKind::Sqlite ? "Sqlite" : "Postgres";
}

class RelayStores : public ::testing::TestWithParam<StoreKind> {
 protected:
  RelayStores() {
    if (GetParam() == StoreKind::Postgres) db_.emplace(shared_cluster());
  }
  bool on_postgres() const { return db_.has_value(); }
  // A relay's arguments: `extra` and, on PostgreSQL, the test's database.
  std::vector<std::string> with_store(std::vector<std::string> extra = {}) const {
    if (db_) extra.insert(extra.begin(), {"--database", db_->url()});
    return extra;
  }
  const PgDatabase& db() const { return *db_; }

  // Whether any content of the account is still stored: files under the relay's data folder, or
  // chunk rows in the database (the test's database holds nothing else).
  bool content_left(const RelayProcess& relay, const std::string& uid) const {
    if (db_) return db_->count("SELECT count(*) FROM chunks") != 0;
    return std::filesystem::exists(relay.data_dir() / "blobs" / uid) ||
           std::filesystem::exists(relay.data_dir() / "objects" / uid);
  }

 private:
  std::optional<PgDatabase> db_;
};

#define INSTANTIATE_RELAY_STORES(suite)                                                                     \
  INSTANTIATE_TEST_SUITE_P(, suite,                                                                   \
                           ::testing::Values(::velbrin::relay::testing::StoreKind::Sqlite,                  \
                                             ::velbrin::relay::testing::StoreKind::Postgres),               \
                           ::velbrin::relay::testing::store_kind_name)

}  // namespace velbrin::relay::testing
