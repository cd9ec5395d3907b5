#include "telemetry/startup.h"

#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <thread>

#include "common/app_dirs.h"
#include "common/fill_text.h"
#include "common/os_error.h"
#include "common/utf8.h"
#include "common/uuid.h"
#include "telemetry/file_store.h"
#include "telemetry/panic_marker.h"
#include "platform/file_util.h"
#include "platform/process_identity.h"
#include "telemetry/session.h"
#include "telemetry/sweep.h"
#include "telemetry/telemetry_texts.h"
#include "telemetry/worker.h"

namespace brindle::telemetry {

namespace fs = std::filesystem;

bool selftest_from_env() {
  const char* v = ::getenv(kSelfTestVariable);
  return v != nullptr && std::string_view(v) == "1";
}

namespace {

// The crash handler creates its marker by a path built in advance (it may
// not allocate). Built from where the held folder really is, so that a link
// to the telemetry folder is followed once, at start, and the marker lands
// in the folder the sweeps read; the given path when that cannot be told.
fs::path marker_folder_of(const TelemetryDir& dir) {
  std::string path;
  if (final_path_of(dir.fd(), path) != 0) return dir.path();
  return path;
}

}  // namespace

TelemetryConfig default_telemetry_config(std::string version, std::string origin, std::string ca_file) {
  TelemetryConfig c;
  c.version = std::move(version);
  c.is_test = selftest_from_env();
  c.upload.origin = std::move(origin);
  c.upload.ca_file = std::move(ca_file);
  return c;
}

Result<std::shared_ptr<const TelemetryHandle>> init_telemetry(const TelemetryConfig& config) {
  fs::path base_path;
  if (config.base_dir) {
    base_path = *config.base_dir;
  } else {
    auto local = local_app_dir();
    if (!local) return err(brindle::ErrorCode::kNotFound, kNoAppDataDir);
    base_path = *local / "telemetry";
  }
  const ProcessIdentity me = own_process_identity();
  // The one open of the telemetry folder by its path, unless it has to be
  // made first; everything below is reached through this descriptor.
  TelemetryDir base(base_path);
  auto first_look = read_prefs(base);  // a missing folder reads as no file
  const bool default_enabled = first_look ? (*first_look ? (*first_look)->enabled : true) : false;
  if (config.version.size() > kVersionMaxLen)
    return err(brindle::ErrorCode::kInvalidArgument, fill_text(kVersionTooLong, std::to_string(kVersionMaxLen)));
  if (!base.ok()) {
    std::error_code ec;
    fs::create_directories(base_path, ec);
    if (ec) return err(brindle::ErrorCode::kIo, fill_text(kCreateBaseDirFailed, os_error_text(ec.value())));
    base = TelemetryDir(base_path);
    if (!base.ok()) return err(brindle::ErrorCode::kIo, fill_text(kCreateBaseDirFailed, os_error_text(base.error())));
  }
  auto prefs = read_prefs(base);
  if (!prefs) return std::move(prefs).take_error();
  if (!*prefs) {
    if (Status st = create_prefs_if_absent(base, default_enabled); !st) return std::move(st).take_error();
    prefs = read_prefs(base);
    if (!prefs) return std::move(prefs).take_error();
    if (!*prefs) return err(brindle::ErrorCode::kNotFound, kPrefsVanished);
  }
  const Prefs p = **prefs;

  WorkerState w;
  w.clock = config.clock;
  w.base_dir = base;
  w.version = config.version;
  w.session_id = new_uuid_v4();
  w.session_dir = base.make_child(kStatesFolderName).make_child(w.session_id);
  if (!w.session_dir.ok())
    return err(brindle::ErrorCode::kIo, fill_text(kCreateSessionDirFailed, os_error_text(w.session_dir.error())));
  auto wall = now_unix_ms(*w.clock);
  if (!wall) return std::move(wall).take_error();
  w.snapshot = SessionSnapshot{me.pid, me.birth, w.session_id, w.version, config.is_test, false, false, 0, 0, 0, *wall};
  w.session_start = w.clock->monotonic();
  w.discard_before_ms = p.discard_before_ms;
  w.enabled = p.enabled;
  w.is_test = config.is_test;
  if (Status st = load_session_queue(w); !st) return std::move(st).take_error();
  if (w.enabled) {
    if (Status st = enqueue_event(w, new_event(w, EventName::kSessionStart)); !st) return std::move(st).take_error();
    if (Status st = write_snapshot(w); !st) return std::move(st).take_error();
  }

  auto [sender, receiver] = make_command_channel(kCommandQueueCapacity);
  auto handle = std::make_shared<TelemetryHandle>(TelemetryHandle{
      base, marker_path_for(marker_folder_of(base), me.pid, me.birth),
      std::make_shared<std::atomic<bool>>(default_enabled), std::move(sender)});

  WorkerContext ctx{std::move(w), std::move(receiver), handle->enabled, handle->shutdown_requested, config.timing,
                    config.upload};
  try {
    std::thread worker([ctx = std::move(ctx)]() mutable {
      pthread_setname_np(pthread_self(), "telemetry");
      try {
        telemetry_worker_main(std::move(ctx));
      } catch (...) {
        // Nothing of telemetry may take the program down; the channel
        // closes and senders see an unavailable worker.
      }
    });
    worker.detach();
  } catch (const std::exception&) {
    return err(brindle::ErrorCode::kGeneric, kSpawnWorkerFailed);
  }
  return std::shared_ptr<const TelemetryHandle>(std::move(handle));
}

void start_telemetry(TelemetryState& state, TelemetryConfig config,
                     std::function<void(TelemetryState&)> report_visibility, std::function<void()> on_done) {
  auto task = [&state, config = std::move(config), report = std::move(report_visibility),
               done = std::move(on_done)]() {
    Result<std::shared_ptr<const TelemetryHandle>> handle = err("");
    try {
      handle = init_telemetry(config);
    } catch (...) {
      handle = err(brindle::ErrorCode::kGeneric, kTelemetryTaskJoinFailed);
    }
    if (handle) {
      {
        std::lock_guard lock(state.mu);
        state.handle = *handle;
      }
      install_panic_marker_hook((*handle)->base_dir, (*handle)->marker_path.filename().string(), (*handle)->enabled);
      if (report) report(state);
    }
    if (done) done();
  };
  try {
    std::thread(std::move(task)).detach();
  } catch (const std::exception&) {
    // No thread: telemetry stays not ready.
  }
}

}  // namespace brindle::telemetry
