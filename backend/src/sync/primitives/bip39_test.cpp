// BIP-39 against python3-mnemonic, the reference implementation Debian ships.
#include "sync/primitives/bip39.h"

#include <gtest/gtest.h>

#include <sstream>

#include "encoding/hex.h"
#include "sync/primitives/random.h"
#include "sync/primitives/test_tools.h"

namespace velbrin::sync::primitives {
namespace {

using testing_tools::run;

// An absolute path, so that a different python3 found earlier in PATH is not used.
constexpr const char* kPython = "/usr/bin/python3";

bool have_mnemonic() { return run(std::string(kPython) + " -c 'import mnemonic'").status == 0; }

TEST(Bip39, WordListIsTheSortedEnglishList) {
  const auto words = bip39_english_words();
  ASSERT_EQ(words.size(), 2048u);
  EXPECT_EQ(words.front(), "abandon");
  EXPECT_EQ(words.back(), "zoo");
  EXPECT_TRUE(std::is_sorted(words.begin(), words.end()));  // parse() searches it
}

// Our phrases and seeds equal the reference's for the same entropy, the reference accepts our
// phrases, and the reference's own random phrases load here with the same seed.
TEST(Bip39, AgreesWithPythonMnemonic) {
  if (!have_mnemonic()) GTEST_SKIP() << "python3-mnemonic not installed";
  testing_tools::TempDir dir;
  std::vector<std::string> entropies;
  std::vector<std::string> ours;
  std::vector<std::string> our_seeds;
  // The five valid lengths, then three more 32-byte cases that hold all-zero, all-one and once
  // more random entropy.
  for (std::size_t len : {16u, 20u, 24u, 28u, 32u, 32u, 32u, 32u}) {
    std::vector<std::uint8_t> e(len);
    random_bytes(e);
    // entropies.size() is the index of the current case, because its own entry is added further
    // down.
    if (entropies.size() == 5) std::fill(e.begin(), e.end(), 0);     // all-zero entropy
    if (entropies.size() == 6) std::fill(e.begin(), e.end(), 0xff);  // all-one entropy
    auto m = Mnemonic::from_entropy(e);
    ASSERT_TRUE(m);
    entropies.push_back(encoding::hex_encode(e));
    ours.push_back(m->phrase());
    our_seeds.push_back(encoding::hex_encode(m->to_seed().span()));
  }
  std::ostringstream script;
  // Each output line has three fields split by white space. The generated phrases therefore travel
  // with underscores for spaces, and the REF mark in the first field sets them apart from the
  // replies to our cases.
  script << "import sys\nfrom mnemonic import Mnemonic\nm = Mnemonic('english')\n"
         << "for line in open(sys.argv[1]):\n"
         << "    e, phrase = line.rstrip('\\n').split(',')\n"
         << "    ref = m.to_mnemonic(bytes.fromhex(e))\n"
         << "    print(ref == phrase, m.check(phrase), m.to_seed(phrase, '').hex())\n"
         << "for n in (128, 256):\n"
         << "    p = m.generate(n)\n"
         << "    print('REF', p.replace(' ', '_'), m.to_seed(p, '').hex())\n";
  std::ostringstream input;
  // Neither the hex nor the phrase contains a comma, so the script's split gives exactly two
  // parts.
  for (std::size_t i = 0; i < ours.size(); ++i) input << entropies[i] << ',' << ours[i] << '\n';
  testing_tools::write_file(dir.file("check.py"), script.str());
  testing_tools::write_file(dir.file("in.txt"), input.str());
  auto r = run(std::string(kPython) + " " + dir.file("check.py") + " " + dir.file("in.txt"));
  ASSERT_EQ(r.status, 0);
  std::istringstream lines(r.out);
  std::string a, b, c;
  for (std::size_t i = 0; i < ours.size(); ++i) {
    ASSERT_TRUE(lines >> a >> b >> c);
    EXPECT_EQ(a, "True") << "phrase differs for entropy of case " << i;
    EXPECT_EQ(b, "True") << "reference refuses our phrase, case " << i;
    EXPECT_EQ(c, our_seeds[i]) << "seed differs, case " << i;
  }
  int refs = 0;
  while (lines >> a >> b >> c) {
    ASSERT_EQ(a, "REF");
    std::replace(b.begin(), b.end(), '_', ' ');
    auto m = Mnemonic::parse(b);
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_EQ(encoding::hex_encode(m->to_seed().span()), c);
    ++refs;
  }
  // Without this count the loop above could pass with no reference line read; one phrase each for
  // 128 and 256 bits is expected.
  EXPECT_EQ(refs, 2);
}

// All-zero entropy gives index 0 for the first 23 words, so "abandon" fills the phrase and input
// leaked into a message would be easy to find.
TEST(Bip39, ParseRefusalsNameNoWord) {
  std::vector<std::uint8_t> e(32, 0);
  const auto m = Mnemonic::from_entropy(e);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->word_count(), 24u);
  std::string phrase = m->phrase();
  EXPECT_TRUE(phrase.ends_with(" art"));

  // White space between words is free; the standard form uses single spaces.
  std::string spaced = "  ";
  for (char ch : phrase) spaced += ch == ' ' ? std::string(" \t ") : std::string(1, ch);
  spaced += "\n";
  auto re = Mnemonic::parse(spaced);
  ASSERT_TRUE(re);
  EXPECT_EQ(re->phrase(), phrase);

  // Cutting 4 characters removes " art". "zoo" is in the list and so fails only at the checksum,
  // "Art" shows that the match is case-sensitive, and positions count from 0, hence word 23 for
  // the last of 24.
  struct C {
    std::string text, why;
  } cases[] = {
      {phrase.substr(0, phrase.size() - 4) + " zoo", "checksum"},
      {phrase.substr(0, phrase.size() - 4) + " Art", "unknown word (word 23)"},
      {phrase.substr(0, phrase.size() - 4) + " velbrin", "unknown word (word 23)"},
      {phrase.substr(0, phrase.rfind(' ')), "word count: 23"},
      {"", "word count: 0"},
  };
  for (const auto& c : cases) {
    auto r = Mnemonic::parse(c.text);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find(c.why), std::string::npos) << r.error().message;
    EXPECT_EQ(r.error().message.find("abandon"), std::string::npos);
  }
  // 31 lies between 16 and 32 but is not a multiple of 4.
  EXPECT_FALSE(Mnemonic::from_entropy(std::vector<std::uint8_t>(31)));
}

}  // namespace
}  // namespace velbrin::sync::primitives
