#pragma once
// The floor of a durable journal append, flush for flush and in the same
// order, with no other work: the journal line written and fdatasync'ed, then
// the history mirror's commit as SQLite makes it in WAL mode with
// synchronous=FULL: two pages (a row's table and index page, the usual
// commit) appended to the write-ahead log and that file fdatasync'ed, and
// every 1,000 pages the checkpoint's flushes: the log, then the database
// after its pages are written back. No serialising, no SQL, no B-tree.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/unique_fd.h"

namespace brindle::bench {

class FlushFloor {
 public:
  // Creates its three files in `dir`; ok() tells whether that worked.
  explicit FlushFloor(const std::filesystem::path& dir)
      : journal_(open_new(dir / "floor.jsonl", O_APPEND)),
        wal_(open_new(dir / "floor.sqlite3-wal", 0)),
        db_(open_new(dir / "floor.sqlite3", 0)),
        page_(kPageBytes, 'p'),
        frame_header_(kFrameHeaderBytes, 'f') {}

  bool ok() const { return journal_ && wal_ && db_; }

  // One journal line and its mirror row, made durable as the writer does.
  bool append(const std::string& line) {
    if (::write(journal_.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
        ::fdatasync(journal_.get()) != 0)
      return false;
    for (int i = 0; i < kPagesPerCommit; ++i) {
      if (::pwrite(wal_.get(), frame_header_.data(), frame_header_.size(), wal_end_) !=
              static_cast<ssize_t>(frame_header_.size()) ||
          ::pwrite(wal_.get(), page_.data(), page_.size(), wal_end_ + kFrameHeaderBytes) !=
              static_cast<ssize_t>(page_.size()))
        return false;
      wal_end_ += kFrameHeaderBytes + kPageBytes;
    }
    if (::fdatasync(wal_.get()) != 0) return false;
    frames_ += kPagesPerCommit;
    return frames_ < kCheckpointFrames || checkpoint();
  }

 private:
  static constexpr int kPagesPerCommit = 2;
  static constexpr int kCheckpointFrames = 1000;  // SQLite's default auto-checkpoint
  static constexpr int kPagesWrittenBack = 60;    // what a checkpoint of such rows writes back
  static constexpr off_t kPageBytes = 4096;
  static constexpr off_t kFrameHeaderBytes = 24;
  static constexpr off_t kWalHeaderBytes = 32;

  static UniqueFd open_new(const std::filesystem::path& path, int flags) {
    return UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | flags, 0600));
  }

  bool checkpoint() {
    if (::fdatasync(wal_.get()) != 0) return false;
    for (int i = 0; i < kPagesWrittenBack; ++i)
      if (::pwrite(db_.get(), page_.data(), page_.size(), i * kPageBytes) != static_cast<ssize_t>(page_.size()))
        return false;
    if (::fdatasync(db_.get()) != 0) return false;
    frames_ = 0;
    wal_end_ = kWalHeaderBytes;  // the log starts over
    return true;
  }

  UniqueFd journal_, wal_, db_;
  std::string page_, frame_header_;
  off_t wal_end_ = kWalHeaderBytes;
  int frames_ = 0;
};

}  // namespace brindle::bench
