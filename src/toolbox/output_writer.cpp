#include "toolbox/output_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "common/path_text.h"
#include "common/unique_fd.h"
#include "common/uuid.h"
#include "platform/file_identity.h"
#include "toolbox/toolbox_texts.h"

namespace brindle {

namespace t = toolbox_text;

namespace {

constexpr int kMaxTempAttempts = 65'536;
constexpr char kTempAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Fresh system randomness every few names, so a run of collisions can never
// repeat the same sequence.
class TempNames {
 public:
  std::string next() {
    if (drawn_++ % 8 == 0) {
      uint64_t seed;
      random_bytes(&seed, sizeof seed);
      rng_.seed(seed);
    }
    std::string name = ".tmp";
    std::uniform_int_distribution<int> pick(0, 61);
    for (int i = 0; i < 6; ++i) name += kTempAlphabet[pick(rng_)];
    return name;
  }

 private:
  std::mt19937_64 rng_;
  uint64_t drawn_ = 0;
};

// Whether `path`, resolved by the kernel, is the folder `named`, which is
// held open (so no other folder can have its inode number meanwhile).
bool reaches_same_folder(const std::string& path, const struct stat& named) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && same_inode(st, named);
}

}  // namespace

Result<std::string> write_output_file(const std::string& directory, const std::string& name, std::string_view bytes,
                                      const OutputWriterHooks& hooks) {
  // The folder the text names, its "." and ".." names taken by name ("a/b/."
  // and "a/b/c/.." are "a/b"). A trailing "/" would make the kernel follow a
  // final link.
  const std::string as_given = without_trailing_slashes(directory);
  const std::string dir_path = without_trailing_slashes(std::filesystem::path(as_given).lexically_normal().string());
  struct stat st;
  if (dir_path.empty() || ::lstat(dir_path.c_str(), &st) != 0)
    return err(ErrorCode::kNotFound, t::kTargetUnavailable);
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) return err(ErrorCode::kInvalidArgument, t::kNotRegularDirectory);
  UniqueFd dir(::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    if (errno == ELOOP || errno == ENOTDIR) return err(ErrorCode::kInvalidArgument, t::kNotRegularDirectory);
    return err(ErrorCode::kNotFound, t::kTargetUnavailable);
  }
  if (::fstat(dir.get(), &st) != 0 || !S_ISDIR(st.st_mode))
    return err(ErrorCode::kInvalidArgument, t::kNotRegularDirectory);
  // The kernel takes ".." after following a link ("link/.." is the parent of
  // the link's target): a spelling with dot names must reach this very folder.
  if (dir_path != as_given && !reaches_same_folder(as_given, st))
    return err(ErrorCode::kInvalidArgument, t::kNotRegularDirectory);

  std::string target = directory;
  if (target.empty() || target.back() != '/') target += '/';
  target += name;

  // Advisory: the no-replace move below is what guarantees nothing is replaced.
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    return err(ErrorCode::kTargetExists, t::kFileExists);

  TempNames names;
  std::string temp;
  UniqueFd file;
  for (int attempt = 0; attempt < kMaxTempAttempts; ++attempt) {
    temp = names.next();
    file.reset(::openat(dir.get(), temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (file || errno != EEXIST) break;
  }
  if (!file) return err(ErrorCode::kIo, t::kTempCreationFailed);

  const PublishCalls& calls = hooks.publish != nullptr ? *hooks.publish : system_publish_calls();
  // Where the folder refuses the removal (an append-only folder), the
  // temporary file stays: emptied, so that no hidden copy of the document
  // outlives the failed save.
  auto discard = [&](ErrorCode code, const char* text) {
    if (calls.unlink(dir.get(), temp.c_str()) != 0 && errno != ENOENT) (void)::ftruncate(file.get(), 0);
    return err(code, text);
  };
  // A write past a file-size limit fails with EFBIG here: SIGXFSZ is
  // ignored process-wide, so the limit cannot end the process mid-save.
  if (write_all(file.get(), bytes.data(), bytes.size()) != 0) return discard(ErrorCode::kIo, t::kWriteFailed);
  if (::fsync(file.get()) != 0) return discard(ErrorCode::kIo, t::kWriteFailed);
  if (hooks.before_persist) hooks.before_persist();
  const PublishResult moved = publish_without_replacing(dir.get(), temp, dir.get(), name, calls);
  if (moved.error != 0)
    return discard(moved.error == EEXIST ? ErrorCode::kTargetExists : ErrorCode::kIo, t::kPersistFailed);
  // The document is complete under its name from here on. A temporary name
  // the file system kept is a second name of that same file: one more try,
  // and where that is refused too the name stays and the save stands.
  if (moved.from_kept != 0) (void)calls.unlink(dir.get(), temp.c_str());
  file.reset();
  ::fsync(dir.get());
  return target;
}

}  // namespace brindle
