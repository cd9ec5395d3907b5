#include "platform/file_util.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/unique_fd.h"
#include "support/temp_folder.h"

namespace brindle {
namespace {

using testing::TempFolder;
namespace fs = std::filesystem;

void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

UniqueFd open_folder(const fs::path& p) { return UniqueFd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

TEST(FileUtil, RemoveTreeRemovesLinksAsThemselvesNeverWhatTheyPointTo) {
  TempFolder tmp;
  fs::create_directories(tmp / "outside" / "keep");
  put(tmp / "outside" / "keep" / "file.txt", "user data");
  fs::create_directories(tmp / "tree" / "sub" / "deeper");
  put(tmp / "tree" / "sub" / "deeper" / "a", "x");
  fs::create_directory_symlink(tmp / "outside", tmp / "tree" / "sub" / "to-outside");
  fs::create_symlink(tmp / "outside" / "keep" / "file.txt", tmp / "tree" / "file-link");
  UniqueFd root = open_folder(tmp.path());

  EXPECT_EQ(remove_tree_at(root.get(), "tree"), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "tree")));
  EXPECT_EQ(read(tmp / "outside" / "keep" / "file.txt"), "user data");
  EXPECT_EQ(remove_tree_at(root.get(), "absent"), 0);

  // A link named as the tree itself is unlinked, its target untouched.
  fs::create_directory_symlink(tmp / "outside", tmp / "linked-tree");
  EXPECT_EQ(remove_tree_at(root.get(), "linked-tree"), 0);
  EXPECT_EQ(read(tmp / "outside" / "keep" / "file.txt"), "user data");
}

TEST(FileUtil, ListFolderLeavesTheDescriptorWhereItWas) {
  TempFolder tmp;
  put(tmp / "b", "");
  fs::create_directory(tmp / "a");
  UniqueFd root = open_folder(tmp.path());
  for (int round = 0; round < 2; ++round) {
    std::vector<std::string> names;
    ASSERT_EQ(list_folder(root.get(), names), 0);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  }
}

TEST(FileUtil, WriteAllWritesEverythingAndReportsTheError) {
  TempFolder tmp;
  const std::string big(1 << 20, 'z');
  {
    UniqueFd fd(::open((tmp / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(write_all(fd.get(), big.data(), big.size()), 0);
  }
  EXPECT_EQ(fs::file_size(tmp / "out"), big.size());
  UniqueFd ro(::open((tmp / "out").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(write_all(ro.get(), "x", 1), EBADF);
}

int refuse_noreplace(int, const char*, int, const char*) {
  errno = EINVAL;
  return -1;
}

struct PublishCase {
  const char* what;
  PublishCalls calls;
};

TEST(FileUtil, PublishNeverReplacesWithOrWithoutRenameNoReplace) {
  const PublishCase cases[] = {
      {"renameat2", system_publish_calls()},
      {"link fallback", PublishCalls{&refuse_noreplace, system_publish_calls().link, system_publish_calls().unlink}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder tmp;
    UniqueFd dir = open_folder(tmp.path());
    put(tmp / ".tmp1", "new");
    const PublishResult done = publish_without_replacing(dir.get(), ".tmp1", dir.get(), "out.txt", c.calls);
    ASSERT_EQ(done.error, 0);
    EXPECT_EQ(done.from_kept, 0);
    EXPECT_EQ(read(tmp / "out.txt"), "new");
    EXPECT_FALSE(fs::exists(tmp / ".tmp1"));

    put(tmp / ".tmp2", "second");
    EXPECT_EQ(publish_without_replacing(dir.get(), ".tmp2", dir.get(), "out.txt", c.calls).error, EEXIST);
    EXPECT_EQ(read(tmp / "out.txt"), "new");
    EXPECT_EQ(read(tmp / ".tmp2"), "second");

    // A dangling link under the target name is an existing name too.
    fs::create_symlink(tmp / "nowhere", tmp / "dangling");
    EXPECT_EQ(publish_without_replacing(dir.get(), ".tmp2", dir.get(), "dangling", c.calls).error, EEXIST);
    EXPECT_FALSE(fs::exists(tmp / "nowhere"));
  }
}

int refuse_unlink(int, const char*) {
  errno = EIO;
  return -1;
}

TEST(FileUtil, PublishReportsAnOldNameTheFileSystemWouldNotRemove) {
  TempFolder tmp;
  UniqueFd dir = open_folder(tmp.path());
  put(tmp / ".tmp", "new");
  const PublishResult r = publish_without_replacing(dir.get(), ".tmp", dir.get(), "out.txt",
                                                    PublishCalls{&refuse_noreplace, system_publish_calls().link,
                                                                 &refuse_unlink});
  EXPECT_EQ(r.error, 0);
  EXPECT_EQ(r.from_kept, EIO);
  EXPECT_EQ(read(tmp / "out.txt"), "new");
  EXPECT_EQ(read(tmp / ".tmp"), "new");
}

}  // namespace
}  // namespace brindle
