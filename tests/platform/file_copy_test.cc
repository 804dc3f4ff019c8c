#include "platform/file_copy.h"

#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

std::string Pattern(std::size_t size, int seed) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 131 + seed) & 0xff);
  return text;
}

// Appends several sources, written and left positioned by stdio the way a downloader leaves its
// part files, and checks the result byte for byte. A source on another file system (a memory
// file system, where there is one) takes the buffered way.
TEST(AppendFileContents, ConcatenatesWholeFiles) {
  test_support::TempDir dir;
  std::vector<std::string> folders = {dir.path()};
  std::unique_ptr<test_support::TempDir> other;
  if (std::filesystem::is_directory("/dev/shm")) {
    setenv("TMPDIR", "/dev/shm", 1);
    other = std::make_unique<test_support::TempDir>();
    unsetenv("TMPDIR");
    folders.push_back(other->path());
  }
  for (const std::string& folder : folders) {
    const std::size_t kSizes[] = {0, 1, 4095, 4096, 4097, 1 << 20};
    std::string expected = "head";
    std::FILE* out = std::fopen(dir.Join("out").c_str(), "wb+");
    ASSERT_NE(out, nullptr);
    std::fwrite("head", 1, 4, out);  // still in the stream's buffer
    int seed = 0;
    for (std::size_t size : kSizes) {
      std::string content = Pattern(size, ++seed);
      std::FILE* part = std::fopen((folder + "/part").c_str(), "wb+");
      ASSERT_NE(part, nullptr);
      std::fwrite(content.data(), 1, content.size(), part);  // unflushed, positioned at the end
      EXPECT_EQ(platform::AppendFileContents(part, out), static_cast<std::int64_t>(size))
          << folder << " size " << size;
      std::fclose(part);
      expected += content;
    }
    std::fwrite("tail", 1, 4, out);  // the stream goes on at the new end
    expected += "tail";
    std::fclose(out);
    EXPECT_TRUE(test_support::ReadFile(dir.Join("out")) == expected) << folder;
  }
  EXPECT_EQ(platform::AppendFileContents(nullptr, nullptr), -1);
}

// A destination that cannot be written reports failure instead of a short success.
TEST(AppendFileContents, UnwritableDestinationFails) {
  test_support::TempDir dir;
  test_support::WriteFile(dir.Join("in"), Pattern(10000, 3));
  std::FILE* in = std::fopen(dir.Join("in").c_str(), "rb");
  std::FILE* out = std::fopen(dir.Join("in").c_str(), "rb");  // read-only stream
  ASSERT_NE(in, nullptr);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(platform::AppendFileContents(in, out), -1);
  std::fclose(in);
  std::fclose(out);
}

}  // namespace
