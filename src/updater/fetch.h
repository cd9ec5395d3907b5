#pragma once
// Transfers of the updater over HTTPS (see net/https_transfer.h for what every
// transfer guarantees). The manifest is read into memory; an artefact is
// streamed into an unnamed temporary file (O_TMPFILE) in the update folder,
// so that a cut transfer, a quit or a crash leaves nothing behind, and hashed
// while it arrives.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/result.h"
#include "common/service_config.h"
#include "common/unique_fd.h"
#include "updater/minisign.h"

namespace brindle::updater {

// Fetches `url` with GET, following no redirect; at most `max_bytes` of body,
// checked while receiving. Anything but 200 is an error. The whole transfer,
// connecting included, ends after `time_limit` (kTimedOut). Setting `cancel`
// ends it within about a second (kCancelled).
Result<std::string> fetch_small(const ServiceConfig& service, const std::string& url, uint64_t max_bytes,
                                std::chrono::milliseconds time_limit, const std::atomic<bool>* cancel);

struct DownloadCallbacks {
  std::function<void(std::optional<uint64_t> content_length)> started;
  std::function<void(uint64_t chunk_length)> chunk;
  std::function<void()> finished;
};

struct Downloaded {
  UniqueFd file;  // unnamed, positioned at its start
  uint64_t size = 0;
  Blake2b512Digest digest{};
};

// Streams `url` into an unnamed file in `update_dir` (created 0700 if
// absent). Redirects are followed to HTTPS addresses only, at most five.
// Refused: a declared length over `max_bytes`, more bytes than declared or
// than `max_bytes` (stopped while receiving), any status but 200. No overall
// time limit (an artefact may be large on a slow line): a transfer stalled
// under 1 byte/s for a minute ends (kTimedOut); `cancel` ends it as for
// fetch_small.
Result<Downloaded> download_to_temp(const ServiceConfig& service, const std::string& url,
                                    const std::string& update_dir, uint64_t max_bytes,
                                    const DownloadCallbacks& callbacks, const std::atomic<bool>* cancel);

}  // namespace brindle::updater
