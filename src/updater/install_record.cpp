#include "updater/install_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <string_view>

#include "common/fill_text.h"
#include "common/os_error.h"
#include "common/path_text.h"
#include "common/text.h"
#include "platform/file_util.h"
#include "updater/updater_texts.h"

namespace brindle::updater {
namespace {

// Far more than any number of leftovers; a larger file is not ours to parse.
constexpr size_t kMaxRecordBytes = 1 << 20;

Error folder_failed(const std::string& folder, int errnum) {
  return err(ErrorCode::kIo, fill_text(kUpdateFolderFailed, folder + ": " + os_error_text(errnum)));
}

// Names are bytes (a newline or a blank is a valid part of one): the record
// holds them as hex so that a line always splits into its fields.
std::string to_hex(std::string_view bytes) { return lower_hex(bytes.data(), bytes.size()); }

std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.empty() || hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    unsigned v = 0;
    const auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, v, 16);
    if (ec != std::errc() || end != hex.data() + i + 2) return std::nullopt;
    out += static_cast<char>(v);
  }
  return out;
}

std::optional<uint64_t> number(std::string_view s) {
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= line.size()) {
    const size_t blank = std::min(line.find(' ', start), line.size());
    out.push_back(line.substr(start, blank - start));
    start = blank + 1;
  }
  return out;
}

// "<parent serial> <parent index> <hex name> <serial> <index>", or "-" in
// place of the last two for a folder about to be made.
std::optional<RecordedEntry> parse_line(std::string_view line) {
  const auto f = fields(line);
  if (f.size() != 4 && f.size() != 5) return std::nullopt;
  const auto ps = number(f[0]), pi = number(f[1]);
  auto name = from_hex(f[2]);
  if (!ps || !pi || !name || name->find('/') != std::string::npos || name->find('\0') != std::string::npos)
    return std::nullopt;
  RecordedEntry e{FileIdentity{*ps, *pi}, std::move(*name), std::nullopt};
  if (f.size() == 4) return f[3] == "-" ? std::optional(e) : std::nullopt;
  const auto s = number(f[3]), i = number(f[4]);
  if (!s || !i) return std::nullopt;
  e.identity = FileIdentity{*s, *i};
  return e;
}

std::string format_line(const RecordedEntry& e) {
  std::string line = std::to_string(e.parent.volume_serial) + " " + std::to_string(e.parent.file_index) + " " +
                     to_hex(e.name) + " ";
  line += e.identity ? std::to_string(e.identity->volume_serial) + " " + std::to_string(e.identity->file_index) : "-";
  return line + "\n";
}

}  // namespace

Result<InstallRecord> InstallRecord::open(const std::string& folder, bool create) {
  if (create) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return folder_failed(folder, ec.value());
  }
  // Opened as a name in its parent, so that a link in its place is refused.
  const std::string trimmed = without_trailing_slashes(folder);
  const auto parts = split_last_name(trimmed);
  HeldFolder dir = parts ? HeldFolder(parts->parent).open_child(parts->name) : HeldFolder(".").open_child(trimmed);
  if (!dir.ok()) {
    if (!create && dir.error() == ENOENT) return InstallRecord(HeldFolder());
    return folder_failed(folder, dir.error());
  }
  InstallRecord record(std::move(dir));
  record.folder_path_ = folder;
  UniqueFd file(::openat(record.folder_.fd(), kInstallRecordName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) {
    if (errno == ENOENT) return record;
    return folder_failed(folder, errno);
  }
  std::string text;
  if (const int e = read_small_file(file.get(), kMaxRecordBytes, text); e != 0) return folder_failed(folder, e);
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    // A last line without its newline was never completed: skipped.
    if (nl == std::string_view::npos) break;
    if (auto e = parse_line(rest.substr(0, nl))) record.entries_.push_back(std::move(*e));
    rest.remove_prefix(nl + 1);
  }
  return record;
}

bool InstallRecord::holds(const FileIdentity& parent, const std::string& name, const FileIdentity& identity) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const RecordedEntry& e) {
    return e.parent == parent && e.name == name && e.identity == identity;
  });
}

Status InstallRecord::save(std::vector<RecordedEntry> entries) {
  if (!folder_.ok()) return folder_failed(folder_path_, ENOENT);
  std::string text;
  for (const auto& e : entries) text += format_line(e);
  const WriteResult r = replace_file_durably(folder_.fd(), kInstallRecordName, text);
  if (!r.ok() && r.failed != WriteResult::Step::kSyncFolder) return folder_failed(folder_path_, r.error);
  entries_ = std::move(entries);
  // Until the folder is synced a crash may bring the old record back, so a
  // failed sync fails the save although the new lines are in place.
  if (!r.ok()) return folder_failed(folder_path_, r.error);
  return ok_status();
}

}  // namespace brindle::updater
