/*
 * Runs the blob store against real folders under /tmp: hashing, the write, read and remove round
 * trip, staging, refused hashes and listing. Each test works in a Root of its own, whose
 * destructor deletes the folder, so tests share no files. Digests are compared with those of the
 * sha256sum program, which must be installed.
 */
#include "attachments/blob_store.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace velbrin::attachments {
namespace {
namespace fs = std::filesystem;

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// sha256sum over a file holding exactly the bytes.
std::string coreutils_sha256(const fs::path& dir, const std::vector<std::uint8_t>& b) {
  const fs::path f = dir / "input.bin";
  // The unnamed stream is closed at the end of this statement, so sha256sum finds the whole file.
  std::ofstream(f, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  FILE* p = popen(("sha256sum " + f.string()).c_str(), "r");
  // The 64 digest characters are read and the file name printed after them is ignored. If the
  // command cannot be started, n is 0 and the empty text fails the comparison.
  std::array<char, 65> buf{};
  const std::size_t n = p ? fread(buf.data(), 1, 64, p) : 0;
  if (p) pclose(p);
  fs::remove(f);
  return std::string(buf.data(), n);
}

struct Root {
  fs::path dir;
  Root() {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/velbrin_blobs_XXXXXX";
    dir = mkdtemp(tmpl);
  }
  ~Root() {
    // The error code form keeps the destructor from throwing when a file cannot be deleted.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::vector<std::string> shard_files(std::string_view shard) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir / "blobs" / std::string(shard))) out.push_back(e.path().filename());
    return out;
  }
};

TEST(BlobStore, Sha256MatchesCoreutils) {
  Root r;
  std::vector<std::uint8_t> big(1 << 20);
  // 131 is odd, so the pattern runs through all 256 byte values before it repeats.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 131 + 7);
  // The inputs are no bytes, a short text, exactly one 64-byte SHA-256 block, and 1 MiB.
  for (const auto& input : {bytes_of(""), bytes_of("abc"), bytes_of(std::string(64, 'x')), big}) {
    EXPECT_EQ(sha256_hex(input), coreutils_sha256(r.dir, input)) << input.size();
  }
}

TEST(BlobStore, WriteReadRemoveRoundTrip) {
  Root r;
  const auto data = bytes_of("attachment bytes");
  const std::string hash = sha256_hex(data);
  auto p = write_blob(r.dir, hash, data);
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(*p, r.dir / "blobs" / hash.substr(0, 2) / hash);
  // A second write of the same blob leaves one file and no temporary behind.
  ASSERT_TRUE(write_blob(r.dir, hash, data));
  EXPECT_EQ(r.shard_files(hash.substr(0, 2)), std::vector<std::string>{hash});
  EXPECT_TRUE(blob_exists(r.dir, hash));
  auto back = read_blob(r.dir, hash);
  // Two levels are tested: the read succeeded, and the blob was there.
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, data);
  ASSERT_TRUE(remove_blob(r.dir, hash));
  EXPECT_FALSE(blob_exists(r.dir, hash));
  // Gone: reading answers none, removing again succeeds.
  auto gone = read_blob(r.dir, hash);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
  EXPECT_TRUE(remove_blob(r.dir, hash));
}

// A staged blob (hashed beside its write from 1 MiB on) takes its hash's name only when it is
// published; one dropped unpublished leaves nothing behind, and neither is ever listed unnamed.
TEST(BlobStore, StagedBlobsAreNamedOnlyOnPublish) {
  // 3 bytes are hashed after the write, while 2 MiB is over the 1 MiB threshold and is hashed on
  // the thread; both must behave alike.
  for (const std::size_t size : {std::size_t{3}, std::size_t{2} << 20}) {
    Root r;
    std::vector<std::uint8_t> data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);
    const std::string hash = sha256_hex(data);
    // Walks the whole blobs tree, so it also sees the temporary file that list_blob_files leaves
    // out.
    auto files_in_blobs = [&] {
      std::vector<std::string> out;
      for (const auto& e : fs::recursive_directory_iterator(r.dir / "blobs"))
        if (e.is_regular_file()) out.push_back(fs::relative(e.path(), r.dir / "blobs").string());
      return out;
    };
    {
      // The inner block ends this object's life unpublished, and its destructor has to remove the
      // one file counted below.
      auto dropped = StagedBlob::stage(r.dir, data);
      ASSERT_TRUE(dropped) << dropped.error().message;
      EXPECT_EQ(dropped->hash(), hash) << size;
      EXPECT_EQ(files_in_blobs().size(), 1u) << size;
      EXPECT_TRUE(list_blob_files(r.dir)->empty()) << size;
    }
    EXPECT_TRUE(files_in_blobs().empty()) << size;
    auto staged = StagedBlob::stage(r.dir, data);
    ASSERT_TRUE(staged) << staged.error().message;
    auto p = staged->publish();
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_EQ(*p, r.dir / "blobs" / hash.substr(0, 2) / hash);
    EXPECT_EQ(files_in_blobs(), std::vector<std::string>{hash.substr(0, 2) + "/" + hash}) << size;
    EXPECT_EQ(**read_blob(r.dir, hash), data) << size;
    // Owner read and write alone, as set when the temporary file was created; the rename keeps the
    // mode.
    EXPECT_EQ(fs::status(*p).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
}

TEST(BlobStore, MismatchedHashWritesNothing) {
  Root r;
  const auto data = bytes_of("abc");
  std::string upper = sha256_hex(data);
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // The right digest in capitals, then a well-formed digest of other bytes: both fail the text
  // comparison.
  for (const std::string& hash : {upper, sha256_hex(bytes_of("abd"))}) {
    auto w = write_blob(r.dir, hash, data);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message, "hash mismatch: expected " + hash + ", got " + sha256_hex(data));
  }
  // The comparison comes before blob_path, so not even the blobs folder was made.
  EXPECT_FALSE(fs::exists(r.dir / "blobs"));
}

TEST(BlobStore, HashesThatCouldNameOtherPathsAreRefused) {
  Root r;
  EXPECT_EQ(blob_path(r.dir, "a").error().message, "blob hash too short");
  EXPECT_EQ(blob_path(r.dir, "").error().message, "blob hash too short");
  // ".." and "ABCD" are long enough and fail on their characters; "abcg" goes one letter past f.
  for (const char* bad : {"../../etc/passwd", "ab/cd", "ab.cd", "..", "ABCD", "ab\\cd", "abcg"}) {
    EXPECT_FALSE(blob_path(r.dir, bad)) << bad;
    EXPECT_FALSE(blob_exists(r.dir, bad)) << bad;
    EXPECT_FALSE(read_blob(r.dir, bad)) << bad;
    EXPECT_FALSE(remove_blob(r.dir, bad)) << bad;
  }
  EXPECT_FALSE(fs::exists(r.dir / "blobs"));
  // Two characters are enough; asking for existence creates the (empty) shard folder.
  auto two = blob_path(r.dir, "ab");
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, r.dir / "blobs" / "ab" / "ab");
  EXPECT_FALSE(blob_exists(r.dir, "cd"));
  EXPECT_TRUE(fs::is_directory(r.dir / "blobs" / "cd"));
}

TEST(BlobStore, ListingSkipsTemporariesAndLooseFiles) {
  Root r;
  auto fresh = list_blob_files(r.dir);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->empty());
  EXPECT_FALSE(fs::exists(r.dir / "blobs"));

  const auto data = bytes_of("listed");
  const std::string hash = sha256_hex(data);
  ASSERT_TRUE(write_blob(r.dir, hash, data));
  fs::create_directories(r.dir / "blobs" / "ab");
  std::ofstream(r.dir / "blobs" / "ab" / "x.part") << "partial";
  std::ofstream(r.dir / "blobs" / "ab" / "abc") << "short name";
  std::ofstream(r.dir / "blobs" / "ab" / "\xff\xfe") << "not utf-8";
  std::ofstream(r.dir / "blobs" / "loose") << "directly in blobs";
  fs::create_directories(r.dir / "elsewhere");
  std::ofstream(r.dir / "elsewhere" / "linked") << "behind a link";
  fs::create_directory_symlink(r.dir / "elsewhere", r.dir / "blobs" / "ef");

  auto names = list_blob_files(r.dir);
  ASSERT_TRUE(names) << names.error().message;
  // Directory order is not fixed, so both lists are sorted; the hash may come before or after
  // "abc".
  std::sort(names->begin(), names->end());
  std::vector<std::string> want{"abc", hash};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(*names, want);
}

}  // namespace
}  // namespace velbrin::attachments
