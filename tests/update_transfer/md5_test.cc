/*
 * Checks md5_digest against published vectors, against piecewise feeding that crosses the 64-byte
 * block and padding edges, and under repeated digest, reset and stream input. It also checks
 * file_md5 on regular, empty, missing and folder paths. Md5Of, a one-shot hash of a whole string,
 * is the reference for most comparisons.
 */
#include "transfer/md5.h"

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

// Digest of empty input. file_md5 also reports it for paths it cannot read.
constexpr char kEmptyMd5[] = "d41d8cd98f00b204e9800998ecf8427e";

std::string Repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

std::string Md5Of(const std::string& bytes) {
  md5_digest hasher;
  hasher.update(bytes);
  return hasher.to_string();
}

TEST(Md5Digest, Rfc1321Vectors) {
  struct Case {
    std::string input;
    const char* md5;
  };
  const Case kCases[] = {
      {"", kEmptyMd5},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {Repeat("1234567890", 8), "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (size_t i = 0; i < sizeof(kCases) / sizeof(kCases[0]); ++i) {
    EXPECT_EQ(Md5Of(kCases[i].input), kCases[i].md5) << "case " << i;
  }
}

// Feeding a message in pieces that straddle block and padding boundaries gives the digest of
// the whole message.
TEST(Md5Digest, PiecewiseUpdateMatchesWhole) {
  std::string message;
  for (int i = 0; i < 1000; ++i) message.push_back(static_cast<char>(i * 7 + 3));
  // A split of 0 or 999 leaves one piece empty or one byte long. 55 and 56 sit where padding
  // spills into a second block, because 0x80 plus the 8-byte length must fit in 64 bytes. 63, 64
  // and 65 straddle a block edge.
  const size_t kSplits[] = {0, 1, 55, 56, 63, 64, 65, 119, 128, 999};
  for (size_t split : kSplits) {
    md5_digest hasher;
    hasher.update(message.data(), split);
    hasher.update(message.data() + split, message.size() - split);
    EXPECT_EQ(hasher.to_string(), Md5Of(message)) << "split " << split;
  }
  // Lengths around the padding boundary against values from an independent implementation.
  EXPECT_EQ(Md5Of(std::string(55, 'a')), "ef1772b6dff9a122358552954ad0df65");
  EXPECT_EQ(Md5Of(std::string(56, 'a')), "3b0c8ac703f828b04c6c197006d17218");
  EXPECT_EQ(Md5Of(std::string(64, 'a')), "014842d480b571495a4a0363793f7367");
}

TEST(Md5Digest, DigestTwiceAndResetAreStable) {
  md5_digest hasher;
  hasher.update(std::string("abc"));
  // digest() must not finalize the running state, or the second call and the update after it would
  // differ.
  auto first = hasher.digest();
  auto second = hasher.digest();
  EXPECT_EQ(first, second);
  // The state survives digest(): absorbing more continues the same message.
  hasher.update(std::string("def"));
  EXPECT_EQ(hasher.to_string(), Md5Of("abcdef"));
  hasher.reset();
  EXPECT_EQ(hasher.to_string(), kEmptyMd5);
}

TEST(Md5Digest, StreamInput) {
  std::istringstream good(std::string(3000, 'x'));
  md5_digest hasher;
  hasher.update(good);
  EXPECT_EQ(hasher.to_string(), Md5Of(std::string(3000, 'x')));

  // A stream that is not good on entry contributes nothing.
  std::istringstream bad("ignored");
  // The stream is already failed before update is called, so no bytes may be read from it.
  bad.setstate(std::ios::failbit);
  md5_digest untouched;
  untouched.update(bad);
  EXPECT_EQ(untouched.to_string(), kEmptyMd5);
}

TEST(FileMd5, Files) {
  test_support::TempDir dir;
  // 2048 bytes is exactly 32 blocks, and "tail" adds a partial fifth-of-a-block remainder.
  std::string exact(2048, '\0');
  for (size_t i = 0; i < exact.size(); ++i) exact[i] = static_cast<char>(i * 31 + 1);
  test_support::WriteFile(dir.Join("exact"), exact);
  test_support::WriteFile(dir.Join("empty"), "");
  std::string odd = exact + "tail";
  test_support::WriteFile(dir.Join("odd"), odd);

  struct Case {
    std::string path;
    std::string expected;
  };
  const Case kCases[] = {
      {dir.Join("exact"), Md5Of(exact)},
      {dir.Join("odd"), Md5Of(odd)},
      {dir.Join("empty"), kEmptyMd5},
      {dir.Join("missing"), kEmptyMd5},
      {dir.path(), kEmptyMd5},  // a folder cannot be read as a file
  };
  for (size_t i = 0; i < sizeof(kCases) / sizeof(kCases[0]); ++i) {
    std::string out = "stale";
    // file_md5 returns true even for a missing file or a folder, overwriting "stale" with the
    // empty digest.
    EXPECT_TRUE(file_md5(kCases[i].path, out)) << "case " << i;
    EXPECT_EQ(out, kCases[i].expected) << "case " << i;
    // The hex digest is lowercase only.
    EXPECT_EQ(out.find_first_not_of("0123456789abcdef"), std::string::npos) << "case " << i;
  }
}

}  // namespace
