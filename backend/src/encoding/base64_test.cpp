#include "encoding/base64.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

namespace velbrin::encoding {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// RFC 4648 section 10 vectors, both ways.
TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, enc] : cases) {
    EXPECT_EQ(base64_encode(std::string_view(plain)), enc);
    auto dec = base64_decode_strict(enc);
    ASSERT_TRUE(dec) << enc << ": " << dec.error().message;
    EXPECT_EQ(*dec, bytes_of(plain));
  }
  const std::vector<std::uint8_t> all_symbols = {0xfb, 0xff, 0xbf};  // uses '+' and '/'
  EXPECT_EQ(base64_encode(all_symbols), "+/+/");
  EXPECT_EQ(*base64_decode_strict("+/+/"), all_symbols);
}

// Every non-canonical or foreign form is refused with a message that names the problem.
TEST(Base64, RejectsNonCanonicalInput) {
  const std::pair<const char*, const char*> cases[] = {
      {"Zg", "length"},            // padding missing
      {"Zm8", "length"},
      {"Zh==", "trailing bits"},   // 'h' leaves non-zero unused bits
      {"Zm9=", "trailing bits"},
      {"Zg=a", "padding"},         // data after padding
      {"Z===", "padding"},
      {"====", "padding"},
      {"Zm9v\n", "length"},        // line break
      {"Zm9vYg==Zm9v", "padding"}, // trailing garbage after a padded quantum
      {"Zm9vYg==AAAA", "padding"},
      {" Zm9v", "length"},
      {"Zm-v", "symbol"},          // url-safe alphabet
      {"Zm_v", "symbol"},
      {"Zm9v====", "padding"},
  };
  for (auto [text, why] : cases) {
    auto dec = base64_decode_strict(text);
    ASSERT_FALSE(dec) << "accepted " << text;
    EXPECT_NE(dec.error().message.find(why), std::string::npos) << text << ": " << dec.error().message;
  }
}

// Against the system's base64 program on random lengths: same text, and our decoder inverts it.
TEST(Base64, MatchesCoreutilsOnRandomInputs) {
  std::mt19937 rng(7);
  for (std::size_t len : {1u, 2u, 3u, 31u, 32u, 33u, 64u, 100u}) {
    std::vector<std::uint8_t> data(len);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    char path[] = "/tmp/velbrin-b64-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    FILE* f = fdopen(fd, "wb");
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
    std::string cmd = std::string("base64 -w0 ") + path;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[512] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, p);
    pclose(p);
    std::remove(path);
    std::string theirs(buf, n);
    EXPECT_EQ(base64_encode(data), theirs);
    EXPECT_EQ(*base64_decode_strict(theirs), data);
  }
}

}  // namespace
}  // namespace velbrin::encoding
