/*
 * Passes each call on to the real journal I/O or file layer and, when it succeeds, appends an FsOp
 * to the run's shared OpLog, so the order of the log is the order in which calls returned. Journal
 * calls name only a descriptor, so open must run first on the same object: it stores the path that
 * write and both syncs look up. File-layer calls ask the inner layer for the folder's path
 * instead.
 */
#include "powerloss/recording_io.h"
#include "platform/file_texts.h"

#include <fcntl.h>

#include <filesystem>

namespace brindle::powerloss {

namespace fs = std::filesystem;

// Works on the text alone and resolves no symbolic link: "/a/b/../c/" becomes "/a/c", while a lone
// "/" is kept.
std::string normal_path(const std::string& path) {
  std::string out = fs::absolute(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

namespace {

FsOp name_op(FsOp::Kind kind, const std::string& path) {
  FsOp op;
  op.kind = kind;
  const fs::path p(normal_path(path));
  op.folder = p.parent_path().string();
  op.name = p.filename().string();
  return op;
}

}  // namespace

int RecordingJournalIo::open(const char* path, int flags, mode_t mode) {
  const int fd = JournalIo::open(path, flags, mode);
  if (fd < 0) return fd;
  // Folder descriptors are stored too, for sync_dir. A descriptor number handed out again simply
  // gets its new path here.
  paths_[fd] = normal_path(path);
  // Only a newly made name changes the folder: O_EXCL says the open made it.
  if ((flags & O_CREAT) != 0 && (flags & O_EXCL) != 0) log_.ops.push_back(name_op(FsOp::Kind::kCreateFile, path));
  return fd;
}

ssize_t RecordingJournalIo::write(int fd, const void* data, size_t len) {
  const ssize_t n = JournalIo::write(fd, data, len);
  if (n > 0) {
    FsOp op;
    op.kind = FsOp::Kind::kAppend;
    op.file = paths_[fd];
    // Takes n bytes, not len: after a short write only the accepted part may count as appended.
    op.bytes.assign(static_cast<const char*>(data), static_cast<size_t>(n));
    log_.ops.push_back(std::move(op));
  }
  return n;
}

int RecordingJournalIo::sync_file(int fd) {
  const int r = JournalIo::sync_file(fd);
  if (r == 0) {
    FsOp op;
    op.kind = FsOp::Kind::kSyncFile;
    op.file = paths_[fd];
    log_.ops.push_back(std::move(op));
  }
  return r;
}

int RecordingJournalIo::sync_dir(int dir_fd) {
  if (skip_syncs_) return 0;
  const int r = JournalIo::sync_dir(dir_fd);
  if (r == 0) {
    FsOp op;
    op.kind = FsOp::Kind::kSyncDir;
    op.folder = paths_[dir_fd];
    log_.ops.push_back(std::move(op));
  }
  return r;
}

Status RecordingFileOps::atomic_rename(FileHandle& file, const DirHandle& dir, const std::string& new_name) {
  if (file.name == refused_) return err(ErrorCode::kTargetExists, file_texts::kTargetExists);
  Result<std::string> folder = inner_.final_dir_path(dir);
  // Copied before the call, which takes the handle by non-const reference and could change its
  // name.
  const std::string from = file.name;
  Status s = inner_.atomic_rename(file, dir, new_name);
  if (s) {
    FsOp op;
    op.kind = FsOp::Kind::kRename;
    // An unknown folder makes the model refuse the log rather than miss a rename.
    op.folder = folder ? normal_path(*folder) : "?";
    op.name = from;
    op.to = new_name;
    log_.ops.push_back(std::move(op));
  }
  return s;
}

Status RecordingFileOps::sync_dir(const DirHandle& dir) {
  if (skip_syncs_) return ok_status();
  Result<std::string> folder = inner_.final_dir_path(dir);
  Status s = inner_.sync_dir(dir);
  if (s && folder) {  // a sync left out of the log only makes the model stricter
    FsOp op;
    op.kind = FsOp::Kind::kSyncDir;
    op.folder = normal_path(*folder);
    log_.ops.push_back(std::move(op));
  }
  return s;
}

}  // namespace brindle::powerloss
