#pragma once
// Wrappers over the real file layer and journal I/O that log, in call order,
// every call that decides what survives a power cut (see power_loss_model.h).
// Only calls that succeed are logged: a failed call changed nothing.
#include <map>
#include <string>
#include <vector>

#include "engine/store/journal_file.h"
#include "platform/forwarding_file_ops.h"
#include "powerloss/power_loss_model.h"

namespace brindle::powerloss {

// The log both wrappers of one run append to.
struct OpLog {
  std::vector<FsOp> ops;
};

// Paths as the model keys them: absolute, normal form, no trailing '/'.
std::string normal_path(const std::string& path);

class RecordingJournalIo : public JournalIo {
 public:
  explicit RecordingJournalIo(OpLog& log) : log_(log) {}

  int open(const char* path, int flags, mode_t mode) override;
  ssize_t write(int fd, const void* data, size_t len) override;
  int sync_file(int fd) override;
  int sync_dir(int dir_fd) override;

  // Folder syncs succeed without syncing or being logged.
  void skip_folder_syncs() { skip_syncs_ = true; }

 private:
  OpLog& log_;
  bool skip_syncs_ = false;
  std::map<int, std::string> paths_;  // descriptor -> what open() opened
};

class RecordingFileOps : public ForwardingFileOps {
 public:
  explicit RecordingFileOps(OpLog& log, FileOps& inner = native_file_ops()) : ForwardingFileOps(inner), log_(log) {}

  // The rename of `name` fails with kTargetExists and renames nothing, as if
  // someone had taken the new name just before.
  void refuse_rename_of(std::string name) { refused_ = std::move(name); }
  // Folder syncs succeed without syncing or being logged (to show that the
  // model catches an engine that leaves them out).
  void skip_folder_syncs() { skip_syncs_ = true; }

  Status atomic_rename(FileHandle& file, const DirHandle& dir, const std::string& new_name) override;
  Status sync_dir(const DirHandle& dir) override;

 private:
  OpLog& log_;
  std::string refused_;
  bool skip_syncs_ = false;
};

}  // namespace brindle::powerloss
