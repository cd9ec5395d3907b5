#include "platform/file_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/unique_fd.h"
#include "support/temp_folder.h"

namespace brindle {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

uint32_t no_generation(int) { return 0; }

int64_t birth_ns(const fs::path& p) {
  struct statx sx {};
  if (::statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) != 0 || (sx.stx_mask & STATX_BTIME) == 0)
    return 0;
  return sx.stx_btime.tv_sec * int64_t{1000000000} + sx.stx_btime.tv_nsec;
}

WholeIdentity hidden_generation_identity_of(const fs::path& p) {
  WholeIdentity id;
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_TRUE(fd);
  EXPECT_EQ(whole_identity_of(fd.get(), id, &no_generation), 0);
  return id;
}

// Where the file system gives no generation, a folder removed and made again
// under the same inode number has the same device and inode: only its birth
// time tells it from the one that was there.
TEST(FileIdentity, BirthTimeTellsAFolderMadeUnderAReusedNumberWhereTheGenerationReadsZero) {
  TempFolder tmp;
  fs::create_directory(tmp / "gone");
  fs::create_directory(tmp / "other");
  if (birth_ns(tmp / "gone") == 0) GTEST_SKIP() << "the file system keeps no birth time";
  const WholeIdentity before = hidden_generation_identity_of(tmp / "gone");
  EXPECT_EQ(before.recorded.volume_serial >> 32, 0u) << "the generation is hidden";

  // Birth times come from the kernel's coarse clock: wait until a new file
  // is born after the folder, so that the two can differ at all.
  for (int i = 0; i < 2000 && birth_ns(tmp / "gone") >= birth_ns(tmp / "other" / "tick"); ++i) {
    fs::remove(tmp / "other" / "tick");
    ::usleep(500);
    fs::create_directory(tmp / "other" / "tick");
  }
  ASSERT_LT(birth_ns(tmp / "gone"), birth_ns(tmp / "other" / "tick"));

  fs::remove(tmp / "gone");
  fs::path again;
  for (int i = 0; i < 200 && again.empty(); ++i) {
    const fs::path q = tmp / "other" / ("q" + std::to_string(i));
    fs::create_directory(q);
    struct stat st {};
    if (::lstat(q.c_str(), &st) == 0 && st.st_ino == before.recorded.file_index) again = q;
  }
  if (again.empty()) GTEST_SKIP() << "the file system gave the removed folder's inode number to no new folder";

  const WholeIdentity after = hidden_generation_identity_of(again);
  EXPECT_EQ(after.recorded, before.recorded) << "device and inode alone cannot tell";
  EXPECT_NE(after, before);
}

}  // namespace
}  // namespace brindle
