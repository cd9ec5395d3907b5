#include "powerloss/power_loss_model.h"

#include <algorithm>
#include <deque>
#include <filesystem>
#include <set>

namespace brindle::powerloss {
namespace {

struct FolderState {
  Entries durable;
  std::vector<const FsOp*> pending;  // name changes since the last fsync, in order
};

struct FileState {
  std::string written;          // every byte appended so far
  size_t durable = 0;           // bytes covered by the last sync
  std::vector<size_t> appends;  // end offsets of the appends since that sync
};

std::string parent_of(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }
std::string base_of(const std::string& path) { return std::filesystem::path(path).filename().string(); }
std::string join(const std::string& folder, const std::string& name) {
  return (std::filesystem::path(folder) / name).string();
}

// Applies one name change; false when it cannot apply to these entries.
bool apply(Entries& e, const FsOp& op) {
  switch (op.kind) {
    case FsOp::Kind::kCreateFile:
      if (e.count(op.name) != 0) return false;
      e[op.name] = join(op.folder, op.name);
      return true;
    case FsOp::Kind::kRename: {
      auto it = e.find(op.name);
      if (it == e.end() || e.count(op.to) != 0) return false;
      const std::string node = it->second;
      e.erase(it);
      e[op.to] = node;
      return true;
    }
    default:
      return false;
  }
}

// The lengths a cut may leave of a file: its durable bytes, then for each
// later append a cut before it, after its first byte, in its middle, one
// byte into its last character of several bytes (a name that is not
// ASCII), before its last byte, and after it.
std::vector<size_t> surviving_lengths(const FileState& f) {
  std::set<size_t> out{f.durable};
  size_t start = f.durable;
  for (size_t end : f.appends) {
    if (end > start) {
      out.insert(start + 1);
      out.insert(start + (end - start) / 2);
      for (size_t at = end; at > start; --at) {
        if ((static_cast<unsigned char>(f.written[at - 1]) & 0xC0) == 0xC0) {  // a lead byte
          out.insert(at);
          break;
        }
      }
      out.insert(end - 1);
      out.insert(end);
    }
    start = end;
  }
  return {out.begin(), out.end()};
}

}  // namespace

std::string describe(const FsOp& op) {
  switch (op.kind) {
    case FsOp::Kind::kCreateFile: return "create " + join(op.folder, op.name);
    case FsOp::Kind::kRename: return "rename " + op.name + " -> " + op.to + " in " + op.folder;
    case FsOp::Kind::kAppend: return "append " + std::to_string(op.bytes.size()) + " bytes to " + op.file;
    case FsOp::Kind::kSyncFile: return "fdatasync " + op.file;
    case FsOp::Kind::kSyncDir: return "fsync folder " + op.folder;
  }
  return "?";
}

std::string Disk::signature() const {
  std::string out;
  for (const auto& [folder, entries] : folders) {
    out += "D" + folder + '\0';
    for (const auto& [name, node] : entries) {
      out += name + '\0' + node + '\0';
      auto c = contents.find(node);
      if (c != contents.end()) out += std::to_string(c->second.size()) + '\0' + c->second + '\0';
    }
  }
  return out;
}

void PowerLossModel::add_anchor(const std::string& path, Entries durable) { anchors_[path] = std::move(durable); }

void PowerLossModel::add_durable_file(const std::string& node, std::string bytes) {
  durable_files_[node] = std::move(bytes);
}

std::vector<Disk> PowerLossModel::states_at(size_t cut, std::string& problem) const {
  std::map<std::string, FolderState> folders;
  std::map<std::string, FileState> files;
  for (const auto& [path, entries] : anchors_) folders[path].durable = entries;
  for (const auto& [node, bytes] : durable_files_) {
    files[node].written = bytes;
    files[node].durable = bytes.size();
  }

  // The pending name changes of a folder must apply in order to what it
  // holds durably; checked as they come, so that a log the model cannot
  // explain is reported at the call that breaks it.
  auto check_pending = [&](const std::string& path) {
    Entries e = folders[path].durable;
    for (const FsOp* op : folders[path].pending) {
      if (!apply(e, *op)) return false;
    }
    return true;
  };

  // Folders the log uses that no anchor holds: made before the first call,
  // each name pending in its parent. (A deque: pending keeps pointers.)
  std::deque<FsOp> made_outside;
  for (const FsOp& op : ops_) {
    if (op.kind != FsOp::Kind::kCreateFile && op.kind != FsOp::Kind::kRename) continue;
    std::vector<std::string> chain;
    for (std::string p = op.folder; folders.count(p) == 0; p = parent_of(p)) {
      if (parent_of(p) == p) {
        problem = describe(op) + ": a folder outside every anchor";
        return {};
      }
      chain.push_back(p);
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      FsOp made;
      made.kind = FsOp::Kind::kCreateFile;
      made.folder = parent_of(*it);
      made.name = base_of(*it);
      made_outside.push_back(made);
      folders[made.folder].pending.push_back(&made_outside.back());
      folders[*it];
    }
  }

  for (size_t i = 0; i < cut && i < ops_.size(); ++i) {
    const FsOp& op = ops_[i];
    switch (op.kind) {
      case FsOp::Kind::kCreateFile:
      case FsOp::Kind::kRename:
        folders[op.folder].pending.push_back(&op);
        if (!check_pending(op.folder)) {
          problem = describe(op) + ": does not apply to the folder as recorded";
          return {};
        }
        if (op.kind == FsOp::Kind::kCreateFile) files[join(op.folder, op.name)];
        break;
      case FsOp::Kind::kAppend:
        if (files.count(op.file) == 0) {
          problem = describe(op) + ": a file the model does not know";
          return {};
        }
        files[op.file].written += op.bytes;
        files[op.file].appends.push_back(files[op.file].written.size());
        break;
      case FsOp::Kind::kSyncFile:
        if (files.count(op.file) != 0) {
          files[op.file].durable = files[op.file].written.size();
          files[op.file].appends.clear();
        }
        break;
      case FsOp::Kind::kSyncDir:
        // A folder outside the model (an ancestor of an anchor) holds nothing
        // the model follows.
        if (auto it = folders.find(op.folder); it != folders.end()) {
          for (const FsOp* p : it->second.pending) apply(it->second.durable, *p);
          it->second.pending.clear();
        }
        break;
    }
  }

  // One dimension per folder with pending changes (how many of them apply)
  // and per file with unsynced bytes (how many bytes survive).
  struct Dim {
    const std::string* folder = nullptr;
    const std::string* file = nullptr;
    std::vector<size_t> choices;
  };
  std::vector<Dim> dims;
  for (const auto& [path, f] : folders) {
    if (f.pending.empty()) continue;
    Dim d;
    d.folder = &path;
    for (size_t j = 0; j <= f.pending.size(); ++j) d.choices.push_back(j);
    dims.push_back(std::move(d));
  }
  for (const auto& [path, f] : files) {
    if (f.durable == f.written.size()) continue;
    Dim d;
    d.file = &path;
    d.choices = surviving_lengths(f);
    dims.push_back(std::move(d));
  }

  std::vector<Disk> out;
  std::vector<size_t> pick(dims.size(), 0);
  for (;;) {
    std::map<std::string, Entries> entries;
    std::map<std::string, size_t> lengths;
    for (const auto& [path, f] : folders) entries[path] = f.durable;
    for (const auto& [path, f] : files) lengths[path] = f.durable;
    for (size_t i = 0; i < dims.size(); ++i) {
      const size_t c = dims[i].choices[pick[i]];
      if (dims[i].folder != nullptr) {
        const FolderState& f = folders.at(*dims[i].folder);
        for (size_t j = 0; j < c; ++j) apply(entries[*dims[i].folder], *f.pending[j]);
      } else {
        lengths[*dims[i].file] = c;
      }
    }
    // Reachable: an anchor, or named under its own path in a reachable parent.
    Disk disk;
    for (const auto& [path, e] : entries) {
      bool reachable = true;
      for (std::string p = path; anchors_.count(p) == 0;) {
        const std::string parent = parent_of(p);
        auto it = entries.find(parent);
        if (parent == p || it == entries.end()) {
          reachable = false;
          break;
        }
        auto entry = it->second.find(base_of(p));
        if (entry == it->second.end() || entry->second != p) {
          reachable = false;
          break;
        }
        p = parent;
      }
      if (!reachable) continue;
      disk.folders[path] = e;
      for (const auto& [name, node] : e) {
        if (auto f = files.find(node); f != files.end()) disk.contents[node] = f->second.written.substr(0, lengths[node]);
      }
    }
    out.push_back(std::move(disk));

    size_t i = 0;
    while (i < dims.size() && ++pick[i] == dims[i].choices.size()) pick[i++] = 0;
    if (i == dims.size()) break;
  }
  return out;
}

}  // namespace brindle::powerloss
