// The ctest fixture around every test that uses PostgreSQL: `start STATE` makes and starts one
// throw-away cluster and writes where it is to STATE (a cluster a killed run left there is stopped
// first); `stop STATE` stops and removes it.
#include <cstdio>
#include <filesystem>
#include <string>

#include "relay/tests/pg_cluster.h"

using velbrin::relay::testing::PgCluster;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s start|stop STATE\n", argv[0]);
    return 2;
  }
  std::string verb = argv[1];
  std::filesystem::path state = argv[2];
  if (auto old = PgCluster::attach(state)) old->own();  // stopped as it goes out of scope
  std::error_code ec;
  std::filesystem::remove(state, ec);
  if (verb == "stop") return 0;
  if (verb != "start") return 2;
  std::string why;
  auto c = PgCluster::start(&why);
  if (!c) {
    std::fprintf(stderr, "could not start a PostgreSQL cluster: %s\n", why.c_str());
    return 1;
  }
  c->write_state(state);
  c->disown();
  std::printf("PostgreSQL for the tests on 127.0.0.1:%d\n", c->port());
  return 0;
}
