#include "bin/cli/seed_format.h"

#include <gtest/gtest.h>

namespace velbrin::bin::cli {
namespace {

TEST(SeedFormat, Placeholder) { EXPECT_TRUE(parse_seed("{}").has_value()); }

}  // namespace
}  // namespace velbrin::bin::cli
