#pragma once
// A folder of the telemetry tree, held open so that everything below it is
// reached by single names relative to the descriptor (openat, mkdirat,
// unlinkat with O_NOFOLLOW), never by joining path strings again.
//
// Only the telemetry folder itself is opened by path, once, following links
// on the way (the user may have put it elsewhere through a link). Every
// folder below it comes from open_child or make_child, which never follow a
// link: a link found where a folder was expected fails the open (ENOTDIR), so
// nothing is read, written or deleted through it.
//
// A folder that could not be opened is still a value: it keeps the errno of
// the attempt, and every operation through it fails with that errno (ENOENT
// and ENOTDIR read as "not there"). Copies share the descriptor, which closes
// with the last copy; the descriptor is only ever read, so copies may live on
// several threads.
#include <errno.h>

#include <filesystem>
#include <memory>
#include <string>

#include "common/unique_fd.h"

namespace brindle::telemetry {

class TelemetryDir {
 public:
  TelemetryDir() = default;  // not open (EBADF)

  // Opens the folder at `path`, following links. Implicit so that a caller
  // that only holds a path (a test, a tool) can hand it where a folder is
  // wanted; the program itself opens only its telemetry folder this way.
  TelemetryDir(const std::filesystem::path& path);

  // The folder `name` inside this one; a link under that name is refused.
  TelemetryDir open_child(const std::string& name) const;
  // The same, making the folder first when nothing has that name.
  TelemetryDir make_child(const std::string& name) const;

  bool ok() const { return fd_ != nullptr; }
  int fd() const { return fd_ ? fd_->get() : -1; }
  int error() const { return error_; }  // 0 when open
  // The path it was reached by, for texts and tests; nothing opens it again.
  const std::filesystem::path& path() const { return path_; }
  // The same folder on disk as `other` (device and inode); false when either
  // is not open. A folder held open cannot have its inode reused.
  bool same_folder(const TelemetryDir& other) const;

 private:
  TelemetryDir(UniqueFd fd, int error, std::filesystem::path path);

  std::shared_ptr<const UniqueFd> fd_;
  int error_ = EBADF;
  std::filesystem::path path_;
};

}  // namespace brindle::telemetry
