/*
 * Opens folders and holds them by descriptor, so that children are reached from the held folder
 * and not by looking its path up again. A failed open keeps its errno in the object, and opening a
 * child of it hands the same error on, so a chain of calls can be checked at its end.
 */
#include "telemetry/telemetry_dir.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace brindle::telemetry {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

}  // namespace

TelemetryDir::TelemetryDir(UniqueFd fd, int error, std::filesystem::path path)
    : fd_(fd ? std::make_shared<const UniqueFd>(std::move(fd)) : nullptr),
      error_(fd_ ? 0 : error),
      path_(std::move(path)) {}

// A link as the last part of this path is followed, unlike in open_child.
TelemetryDir::TelemetryDir(const std::filesystem::path& path) : path_(path) {
  UniqueFd fd(::open(path.c_str(), kFolderFlags));
  if (!fd) {
    error_ = errno;
    return;
  }
  fd_ = std::make_shared<const UniqueFd>(std::move(fd));
  error_ = 0;
}

TelemetryDir TelemetryDir::open_child(const std::string& name) const {
  if (!ok()) return TelemetryDir(UniqueFd(), error_, path_ / name);
  // With O_DIRECTORY a link under the name fails with ENOTDIR.
  UniqueFd fd(::openat(fd_->get(), name.c_str(), kFolderFlags | O_NOFOLLOW));
  const int e = fd ? 0 : errno;
  return TelemetryDir(std::move(fd), e, path_ / name);
}

// An existing folder is opened as it is; a plain file under the name ends in ENOTDIR.
TelemetryDir TelemetryDir::make_child(const std::string& name) const {
  if (ok() && ::mkdirat(fd_->get(), name.c_str(), 0777) != 0) {
    const int e = errno;
    // Whatever holds the name already, a link included, is left to open_child.
    if (e != EEXIST) return TelemetryDir(UniqueFd(), e, path_ / name);
  }
  return open_child(name);
}

// Device and inode together identify a folder whatever its path; two folders that are not open
// never match.
bool TelemetryDir::same_folder(const TelemetryDir& other) const {
  struct stat a {};
  struct stat b {};
  if (!ok() || !other.ok() || ::fstat(fd(), &a) != 0 || ::fstat(other.fd(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace brindle::telemetry
