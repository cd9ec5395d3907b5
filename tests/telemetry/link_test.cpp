// Links planted inside the telemetry folder, each pointing at a folder or file
// outside it that holds the user's data: start-up, the sweep of earlier
// sessions and the purge after switching off must neither read through the
// link nor change anything outside, byte for byte.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "common/json.h"
#include "support/https_service/https_service.h"
#include "support/temp_folder.h"
#include "telemetry/commands.h"
#include "telemetry/file_store.h"
#include "platform/process_identity.h"
#include "telemetry/startup.h"
#include "telemetry/sweep.h"
#include "ended_process.h"
#include "test_clock.h"

namespace brindle::telemetry {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using brindle::testing::HttpsService;
using brindle::testing::Reply;
using brindle::testing::TempFolder;

// Every entry below `root`: its kind and its content or link target.
std::map<std::string, std::string> inventory(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    if (e.is_symlink()) {
      out[rel] = "link " + fs::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      out[rel] = "folder";
    } else {
      std::ifstream in(e.path(), std::ios::binary);
      out[rel] = "file " + std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return out;
}

void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

Event outside_event(uint64_t ts) {
  Event e;
  e.event_id = "outside-event";
  e.session_id = "outside-session";
  e.ts = ts;
  e.version = "1.0.6";
  e.os = "linux";
  e.event = EventName::kWindowShown;
  return e;
}

constexpr const char* kWitness = "00000000-0000-4000-8000-00000000000a";
constexpr const char* kTarget = "00000000-0000-4000-8000-00000000000b";

struct LinkCase {
  const char* name;  // the link, inside the telemetry folder ("{marker}": the target session's marker)
  const char* to;    // what it points at, inside the outside folder
  bool starts;       // start-up succeeds
  bool swept;        // the sweep reaches the witness session
  bool target_reported;
  bool link_kept;  // false: replaced whole by a file of the program's own
};

TEST(Links, NothingOutsideTheTelemetryFolderIsReadChangedOrDeleted) {
  ::unsetenv("https_proxy");
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("all_proxy");
  const LinkCase cases[] = {
      // No "states" folder can be made while the link holds its name.
      {"states", "elsewhere", false, false, false, true},
      {"states/00000000-0000-4000-8000-00000000000c", "elsewhere/old-session", true, true, true, true},
      // Unreadable preferences stop start-up, and the sweep, until the user
      // repairs them.
      {"prefs.json", "prefs.json", false, false, false, true},
      // Read as empty, then replaced by the rewritten queue.
      {"states/00000000-0000-4000-8000-00000000000b/queue.json", "queue.json", true, true, true, false},
      // Without a readable snapshot a session is left alone.
      {"states/00000000-0000-4000-8000-00000000000b/snapshot.json", "snapshot.json", true, true, false, true},
      // An unreadable lease means somebody else holds the session.
      {"states/00000000-0000-4000-8000-00000000000b/recovery.lease.json", "lease.json", true, true, false, true},
      // A marker that is a link is no marker.
      {"{marker}", "marker", true, true, true, true},
  };
  const ProcessIdentity dead = testing::ended_process();
  testing::ShiftedClock clock;
  const uint64_t now = static_cast<uint64_t>(clock.wall_ms());
  auto snapshot = [&](const std::string& id, uint64_t last_ts) {
    return session_snapshot_to_json(
        SessionSnapshot{dead.pid, dead.birth, id, "1.0.6", false, false, false, 10, 5, 1, last_ts});
  };
  const uint64_t expired = now - 100ull * 24 * 3600 * 1000;

  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.name);
    HttpsService svc;
    Reply delivered;
    delivered.status = 204;
    svc.route("POST", kUploadPath, delivered);

    // Outside: what the links point at, each worth keeping.
    TempFolder outside;
    put(outside / "elsewhere" / "old-session" / "snapshot.json", snapshot("old-session", expired));
    put(outside / "elsewhere" / "old-session" / "queue.json", "[]");
    put(outside / "elsewhere" / "old-session" / "notes.txt", "the user's notes");
    put(outside / "elsewhere" / "notes.txt", "more notes");
    put(outside / "prefs.json", prefs_to_json(true, 0));
    put(outside / "queue.json", event_list_to_json({outside_event(now - 500)}));
    put(outside / "snapshot.json", snapshot("outside-session", now - 500));
    put(outside / "lease.json", lease_record(dead.pid, dead.birth));
    put(outside / "marker", "not a marker");
    const auto before = inventory(outside.path());

    // Inside: preferences, an ended session that only tells the sweep ran
    // (newest, so examined last) and the ended session the links are put into.
    TempFolder home;
    const fs::path base = home / "telemetry";
    fs::create_directories(base / "states");
    put(base / "prefs.json", prefs_to_json(true, 0));
    put(base / "states" / kWitness / "snapshot.json", snapshot(kWitness, now - 100));
    put(base / "states" / kTarget / "snapshot.json", snapshot(kTarget, now - 200));
    put(base / "states" / kTarget / "queue.json", "[]");
    std::string name = c.name;
    if (name == "{marker}") name = marker_path_for(base, dead.pid, dead.birth).filename().string();
    fs::remove_all(base / name);
    fs::create_symlink(outside / c.to, base / name);

    TelemetryConfig config;
    config.base_dir = base;
    config.version = "1.0.6";
    config.clock = &clock;  // no upload origin: the worker sends nothing itself
    auto h = init_telemetry(config);
    EXPECT_EQ(h.ok(), c.starts) << (h ? "" : h.error());
    if (h) {
      size_t own = 0;
      for (const fs::path& dir : list_session_dirs(base)) {
        auto s = read_session_snapshot(dir);
        own += s && *s && (*s)->pid == static_cast<uint32_t>(::getpid());
      }
      EXPECT_EQ(own, 1u) << "the new session's folder, inside";
    }

    UploadConfig upload;
    upload.origin = svc.origin();
    upload.ca_file = svc.ca_file();
    auto client = UploadClient::create(upload);
    ASSERT_TRUE(client);
    std::atomic<bool> flag{true};
    uint64_t offset = 0;
    sweep_previous_sessions(SweepContext{base, fs::path(), *client, flag, nullptr, clock}, offset);
    // Switching off purges the other sessions; where start-up was refused,
    // the purge runs by itself.
    if (h) {
      auto off = send_enabled_and_wait(**h, false);
      EXPECT_TRUE(off.ok()) << off.error();
      TelemetryState state;
      state.handle = *h;
      run_exit_step(state, false, 2s);  // handled after the purge
      const auto end = std::chrono::steady_clock::now() + 5s;
      while ((*h)->sender.try_send(VisibilityCmd{true}) != PostOutcome::kClosed &&
             std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(5ms);
    } else {
      purge_other_sessions(base, fs::path());
    }

    std::map<std::string, std::string> reported;
    for (const auto& r : svc.requests()) {
      const Json doc = Json::parse(r.body);
      for (const auto& e : doc["events"]) {
        if (e["event"] != "abnormal_exit") continue;
        reported[e["session_id"].get<std::string>()] = e["error_code"].get<std::string>();
      }
    }
    EXPECT_EQ(reported.count(kWitness), c.swept ? 1u : 0u);
    EXPECT_EQ(reported.count(kTarget), c.target_reported ? 1u : 0u);
    for (const auto& [session, code] : reported) {
      EXPECT_NE(session, "outside-session") << "a snapshot read through a link";
      EXPECT_EQ(code, "unclean_exit") << session;
    }
    for (const auto& r : svc.requests())
      EXPECT_EQ(r.body.find("outside-event"), std::string::npos) << "a queue read through a link";
    EXPECT_EQ(inventory(outside.path()), before);
    EXPECT_EQ(fs::is_symlink(base / name), c.link_kept);
  }
}

}  // namespace
}  // namespace brindle::telemetry
