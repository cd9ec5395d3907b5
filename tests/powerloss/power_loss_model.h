#pragma once
// What a power cut can leave on disk, from a log of the file-system calls a
// run made.
//
// The log holds the calls that change what survives a power cut: a new file
// name, a rename inside one folder, bytes appended to a file, fdatasync of a
// file, fsync of a folder. Replaying the first k calls gives, for cut point
// k, what is durable for certain and what is still in flight; states_at
// lists every disk a power cut right there may leave:
//  - a file keeps the bytes it had at its last sync, plus any prefix of the
//    bytes appended since (sampled: see below);
//  - a folder keeps the names it had at its last fsync, plus any prefix, in
//    call order, of the name changes made in it since (each folder on its
//    own: the user's folder and the journal folder may be on different file
//    systems);
//  - a folder's own name is a name in its parent like any other: a folder
//    whose name did not survive takes everything in it along, synced or not.
//    A folder the log uses below an anchor without having been told of it
//    was made by a call the log does not hold (create_directories, the
//    history database): it counts as made before the first call, its name
//    durable only from the next fsync of its parent.
// Nothing else reaches the disk in a different order: a sync makes exactly
// what it covers durable, a rename is atomic (old name or new name, never
// both or neither), and an append never leaves bytes it did not write
// (ext4 data=ordered, XFS and btrfs behave so; a file system that may leave
// zeros or garbage in an appended region is outside this model). Whether an
// fsync of a folder also makes the folder's own name durable is left open:
// the model assumes it does not.
//
// Unsynced bytes: for each append since the last sync the cut may fall
// before it, after its first byte, in its middle, one byte into its last
// character of several bytes, before its last byte or after it; together
// with whole earlier appends this covers no bytes, a torn line, a line torn
// inside a character, a line without its line feed and whole lines.
#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace brindle::powerloss {

struct FsOp {
  enum class Kind { kCreateFile, kRename, kAppend, kSyncFile, kSyncDir };
  Kind kind = Kind::kAppend;
  std::string folder;  // kCreateFile, kRename, kSyncDir: the folder's path
  std::string name;    // kCreateFile: the new entry; kRename: the old name
  std::string to;      // kRename: the new name
  std::string file;    // kAppend, kSyncFile: the file's path when it was created
  std::string bytes;   // kAppend
};

std::string describe(const FsOp& op);

// Entry name -> node. A node names one file or folder for its whole life:
// the path it had when it was made (or when the model was told about it).
// Paths are absolute and in normal form, without a trailing '/'.
using Entries = std::map<std::string, std::string>;

// One disk a power cut may leave.
struct Disk {
  std::map<std::string, Entries> folders;       // every folder still reachable, by path
  std::map<std::string, std::string> contents;  // node -> bytes, for the files the log wrote
  // Equal for two disks exactly when they hold the same names and bytes.
  std::string signature() const;
};

class PowerLossModel {
 public:
  // A folder that exists and whose own name survives any cut, with the
  // entries it holds durably before the run.
  void add_anchor(const std::string& path, Entries durable);
  // A file in an anchor whose bytes are durable before the run.
  void add_durable_file(const std::string& node, std::string bytes);
  void set_log(std::vector<FsOp> ops) { ops_ = std::move(ops); }

  size_t op_count() const { return ops_.size(); }
  const std::vector<FsOp>& ops() const { return ops_; }

  // Every disk a cut after the first `cut` calls may leave (duplicates
  // possible). A call the model cannot place (a name made outside every
  // anchor, a rename of a name that is not there) is reported in `problem`
  // and gives no disks.
  std::vector<Disk> states_at(size_t cut, std::string& problem) const;

 private:
  std::map<std::string, Entries> anchors_;
  std::map<std::string, std::string> durable_files_;
  std::vector<FsOp> ops_;
};

}  // namespace brindle::powerloss
