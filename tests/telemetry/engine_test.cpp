// Upload, worker loop and sweep against the real HTTPS test service on
// loopback, on real folders, with short timings.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "common/json.h"
#include "support/https_service/https_service.h"
#include "support/temp_folder.h"
#include "telemetry/commands.h"
#include "telemetry/file_store.h"
#include "platform/process_identity.h"
#include "telemetry/startup.h"
#include "telemetry/sweep.h"
#include "telemetry/worker.h"
#include "ended_process.h"
#include "test_clock.h"
#include "waiting.h"
#include "worker_fixture.h"

namespace brindle::telemetry {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using brindle::testing::HttpsService;
using brindle::testing::RecordedRequest;
using brindle::testing::Reply;
using brindle::testing::TempFolder;

// A bare reply with the given status code. Only 301 gets a Location header, so that a client which
// followed redirects would have somewhere to go and would show up as one more recorded request.
Reply status(int code) {
  Reply r;
  r.status = code;
  if (code == 301) r.raw_headers.push_back("Location: /elsewhere");
  return r;
}

using testing::eventually;
using testing::events_sent;
using testing::kPatience;

// Limits no exchange with the local service reaches, however loaded the
// machine: an outcome other than the scripted one would be a fault.
UploadConfig upload_config(const HttpsService& svc, bool trusted = true) {
  UploadConfig c;
  c.origin = svc.origin();
  // The test service's certificate is accepted only through this CA file. Leaving it out gives a
  // client that reaches the service but fails the TLS handshake.
  if (trusted) c.ca_file = svc.ca_file();
  c.connect_timeout = 20s;
  c.request_timeout = 30s;
  return c;
}

// The optional fields (feature, outcome, count, duration and so on) stay unset, so tests can see
// which keys are left out of the body. The kind is window_shown, which lets the sweep tests tell
// these queued events from the reports that the sweep itself makes.
Event sample_event(std::string id, uint64_t ts) {
  Event e;
  e.event_id = std::move(id);
  e.session_id = "s";
  e.ts = ts;
  e.version = "1.0.6";
  e.os = "linux";
  e.event = EventName::kWindowShown;
  return e;
}

// Compares whole bodies byte for byte, so key order, number format and escaping are all pinned.
// Optional fields appear only once set, while is_test and the three time counters are written even
// when false or 0. The same event is built up in steps, so each expected text also contains what
// the earlier steps set.
TEST(Upload, BodyKeysAreSorted) {
  Event e = sample_event("id", 9);
  EXPECT_EQ(upload_body({e}),
            R"({"events":[{"event":"window_shown","event_id":"id","foreground_ms":0,"is_test":false,"os":"linux",)"
            R"("runtime_ms":0,"session_id":"s","ts":9,"version":"1.0.6","visible_ms":0}],"schema":1})");
  e.event = EventName::kFeature;
  e.feature = FeatureName::kUndo;
  e.outcome = Outcome::kSuccess;
  e.count = 3;
  EXPECT_EQ(upload_body({e}),
            R"({"events":[{"count":3,"event":"feature","event_id":"id","feature":"undo","foreground_ms":0,)"
            R"("is_test":false,"os":"linux","outcome":"success","runtime_ms":0,"session_id":"s","ts":9,)"
            R"("version":"1.0.6","visible_ms":0}],"schema":1})");
  // Every field, and texts that need escaping: the same values as in the
  // queue, in sorted order.
  e.duration_ms = 18446744073709551615ull;
  // Like the duration above, this is the largest value of its type: 2^32-1 here and 2^64-1 there.
  // A detour through a signed integer or a double would change the digits in the expected body.
  e.count = 4294967295u;
  e.error_code = ErrorCode::kJsError;
  e.exit_reason = ExitReason::kUpdate;
  e.is_test = true;
  e.runtime_ms = 3;
  e.visible_ms = 2;
  e.foreground_ms = 1;
  e.version = "v\x1f\"\\/\xE7\x89\x88";
  EXPECT_EQ(upload_body({e, sample_event("id2", 10)}),
            R"({"events":[{"count":4294967295,"duration_ms":18446744073709551615,"error_code":"js_error",)"
            R"("event":"feature","event_id":"id","exit_reason":"update","feature":"undo","foreground_ms":1,)"
            R"("is_test":true,"os":"linux","outcome":"success","runtime_ms":3,"session_id":"s","ts":9,)"
            R"("version":"v\u001f\"\\/)" "\xE7\x89\x88" R"(","visible_ms":2},)"
            R"({"event":"window_shown","event_id":"id2","foreground_ms":0,"is_test":false,"os":"linux",)"
            R"("runtime_ms":0,"session_id":"s","ts":10,"version":"1.0.6","visible_ms":0}],"schema":1})");
}

TEST(Upload, StatusClassesAndTheRequestAsSent) {
  HttpsService svc;
  auto client = UploadClient::create(upload_config(svc));
  ASSERT_TRUE(client);
  const std::vector<Event> batch = {sample_event("a", 1), sample_event("b", 2)};
  struct Case {
    int code;
    UploadOutcome outcome;
  };
  // Only 204 counts as delivered; even 200 is rejected. 429 and the codes from 500 to 599 ask for
  // a retry, and 600 sits just past that range to pin its upper edge.
  const Case cases[] = {{204, UploadOutcome::kDelivered}, {200, UploadOutcome::kRejected},
                        {301, UploadOutcome::kRejected},  {404, UploadOutcome::kRejected},
                        {429, UploadOutcome::kRetry},     {500, UploadOutcome::kRetry},
                        {503, UploadOutcome::kRetry},     {599, UploadOutcome::kRetry},
                        {600, UploadOutcome::kRejected}};
  // One client serves every case in turn, so a rejected or retried post must leave it usable for
  // the next. The route is replaced before each post.
  for (const auto& c : cases) {
    svc.route("POST", kUploadPath, status(c.code));
    EXPECT_EQ(post_events(*client, batch), c.outcome) << c.code;
  }
  const auto reqs = svc.requests();
  // Nine cases must leave exactly nine requests. Following the 301 to /elsewhere, or retrying
  // inside post_events, would add to the count.
  ASSERT_EQ(reqs.size(), std::size(cases)) << "a redirect is never followed";
  const RecordedRequest& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/desktop/events");
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.header_count("content-type"), 1u);
  EXPECT_FALSE(r.header("authorization"));
  EXPECT_FALSE(r.header("cookie"));
  EXPECT_EQ(r.body, upload_body(batch));

  // A service that never answers: the whole-request limit ends the wait.
  Reply silent;
  silent.never_answer = true;
  svc.route("POST", kUploadPath, silent);
  UploadConfig short_limit = upload_config(svc);
  // Much shorter than the usual 30 s, so the test really waits the limit out. The check below
  // accepts anything from 250 ms, half of this value.
  short_limit.request_timeout = 500ms;
  auto impatient = UploadClient::create(short_limit);
  ASSERT_TRUE(impatient);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(post_events(*impatient, batch), UploadOutcome::kRetry);
  // libcurl measures the limit on a clock of its own: half of it tells a
  // wait that ran out from a failure at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, short_limit.request_timeout / 2) << "the limit, not a failure";

  // The abort flag, raised once the request has arrived, ends the transfer
  // long before the client's own limit would.
  std::atomic<bool> abort{false};
  // Taken before the thread starts, because the service has already recorded the earlier requests.
  // Waiting for a fixed count of 1 would raise the flag at once, perhaps before this post had been
  // sent.
  const size_t arrived = svc.request_count();
  std::thread raise([&] {
    svc.wait_for_requests(arrived + 1, kPatience);
    abort = true;
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(post_events(*client, batch, &abort), UploadOutcome::kRetry);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, upload_config(svc).request_timeout);
  raise.join();

  // The route answers 204 again, so a delivery would be possible: the retry below can then come
  // only from the missing CA file. The handshake fails before any HTTP is sent, which is why the
  // request count must not move.
  svc.route("POST", kUploadPath, status(204));
  auto untrusting = UploadClient::create(upload_config(svc, false));
  ASSERT_TRUE(untrusting);
  const size_t before = svc.request_count();
  EXPECT_EQ(post_events(*untrusting, batch), UploadOutcome::kRetry) << "an untrusted certificate never delivers";
  EXPECT_EQ(svc.request_count(), before);
  // An origin with plain http is refused when the client is created, so no post can ever go out
  // unencrypted.
  EXPECT_FALSE(UploadClient::create(UploadConfig{"http://127.0.0.1:1", "", 1s, 1s}));
}

// A post given up on keeps its transfer, and the body that transfer reads,
// until the transfer has ended on its own thread. A post made meanwhile
// answers "retry" at once without touching either: the service sees no
// second request, and once the first transfer is over the client delivers
// again, with nothing left running from before.
TEST(Upload, APostWhileAnAbandonedExchangeStillRunsIsRefusedAtOnce) {
  HttpsService svc;
  std::atomic<int> seen{0};
  svc.route("POST", kUploadPath, [&seen](const RecordedRequest&) {
    Reply r = status(204);
    // Only the first request finds seen at 0 and is left hanging; later ones get 204. The counter
    // is atomic because the handler runs while the test thread is busy in its own post.
    r.never_answer = seen++ == 0;
    return r;
  });
  UploadConfig config = upload_config(svc);
  config.request_timeout = std::chrono::hours(1);  // only the abort ends the first wait
  auto client = UploadClient::create(config);
  ASSERT_TRUE(client);
  const std::vector<Event> first = {sample_event("first", 1)};
  const std::vector<Event> second = {sample_event("second", 2)};
  const std::vector<Event> third = {sample_event("third", 3)};

  std::atomic<bool> abort{false};
  std::thread raise([&] {
    svc.wait_for_requests(1, kPatience);
    abort = true;
  });
  EXPECT_EQ(post_events(*client, first, &abort), UploadOutcome::kRetry);
  raise.join();
  // No abort flag and an hour's limit: only the refusal can answer at once.
  EXPECT_EQ(post_events(*client, second), UploadOutcome::kRetry);
  // Still only the first request: the refused second post never reached the service, and its body
  // must not turn up later either, as the final comparison of bodies checks.
  EXPECT_EQ(svc.request_count(), 1u);

  // The abandoned transfer ends by itself; a later post then goes out.
  EXPECT_TRUE(eventually([&] { return post_events(*client, third) == UploadOutcome::kDelivered; }));
  const auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body, upload_body(first));
  EXPECT_EQ(reqs[1].body, upload_body(third));
  // One connection may stay open, since the client can keep the one that delivered the third batch
  // for reuse. Two would mean that the abandoned transfer still holds its own.
  EXPECT_TRUE(eventually([&] { return svc.open_connections() <= 1; })) << "the abandoned connection is closed";
}

// Serves two kinds of test. Some start the real worker with config() and drive it through
// commands; others build old session folders on disk and run sweep() directly on the test thread,
// so that each pass is complete when the call returns. Both upload to the same local service,
// whose recorded requests are the evidence.
class Engine : public testing::WorkerFixture {
 protected:
  // libcurl takes proxies from these environment variables, and a proxy set on the machine would
  // draw the loopback requests away from the test service. The default route accepts everything
  // with 204; tests that need another answer replace it.
  void SetUp() override {
    ::unsetenv("https_proxy");
    ::unsetenv("HTTPS_PROXY");
    ::unsetenv("all_proxy");
    svc.route("POST", kUploadPath, status(204));
  }

  // Retries and sweeps come round within fractions of a second so that tests need not wait for
  // them, while the heartbeat interval is far longer than either. Tests adjust the returned copy
  // before starting the worker.
  TelemetryConfig config() {
    TelemetryConfig c = WorkerFixture::config(50ms);
    c.timing.heartbeat_interval = 60s;
    c.timing.retry_delay_min = 100ms;
    c.timing.retry_delay_max = 400ms;
    c.timing.sweep_interval_min = 100ms;
    c.upload = upload_config(svc);
    return c;
  }

  // A session folder of an ended run.
  fs::path old_session(const std::string& id, SessionSnapshot s, const std::vector<Event>& queue) {
    const fs::path dir = base / "states" / id;
    fs::create_directories(dir);
    // The snapshot is taken by value and its session id is overwritten with the folder's name, so
    // callers can pass an empty id and reuse one template for several sessions.
    s.session_id = id;
    EXPECT_TRUE(write_file_atomic(dir / "snapshot.json", session_snapshot_to_json(s)).ok());
    EXPECT_TRUE(write_queue_file(dir, queue).ok());
    return dir;
  }

  // Makes one pass. The caller owns offset and must hand the same variable to the next pass,
  // because it carries the position at which the rotation through the folders goes on.
  void sweep(UploadClient& client, uint64_t& offset, const fs::path& running = {}) {
    SweepContext ctx{base.path(), running, client, flag, nullptr, clock};
    sweep_previous_sessions(ctx, offset);
  }

  HttpsService svc;
  std::atomic<bool> flag{true};
};

TEST_F(Engine, StartRecordAndOrderlyQuitReachTheService) {
  auto h = start(config());
  ASSERT_TRUE(h);
  EXPECT_EQ(base.read("prefs.json"), R"({"enabled":true,"discard_before_ms":0})");
  EXPECT_EQ(telemetry_get_state(state), Json::parse(R"({"enabled":true,"ready":true})"));
  send_visibility_change(state, true);
  record_feature_event(state, "rename", std::string("success"), 1200, 3);
  // The capital letter makes this an unknown feature name. It must be dropped without an event:
  // the expected list below has a single feature entry, the lower-case one.
  record_feature_event(state, "Rename", std::nullopt, std::nullopt, std::nullopt);
  report_error(state, "js_type_error");
  ASSERT_TRUE(svc.wait_for_requests(1, kPatience));
  run_exit_step(state, false, kPatience);
  // The final upload follows the acknowledgement.
  eventually([&] { return events_sent(svc).size() >= 5; });
  std::vector<std::string> kinds;
  for (const auto& e : events_sent(svc)) {
    // Each event is folded into one string, such as "feature:rename:success" or
    // "session_end:user_quit", so one comparison covers kinds, details and order, and a stray
    // extra event fails it too.
    std::string k = e["event"].get<std::string>();
    if (e.contains("exit_reason")) k += ":" + e["exit_reason"].get<std::string>();
    if (e.contains("feature")) k += ":" + e["feature"].get<std::string>() + ":" + e["outcome"].get<std::string>();
    kinds.push_back(k);
    EXPECT_EQ(e["os"], "linux");
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"session_start", "window_shown", "feature:rename:success", "error",
                                             "session_end:user_quit"}));
  const fs::path session = base / "states" / events_sent(svc)[0]["session_id"].get<std::string>();
  auto snap = read_session_snapshot(session);
  ASSERT_TRUE(snap.ok() && *snap);
  EXPECT_TRUE((*snap)->clean);
  // Sent events leave the queue file once the answer has come.
  eventually([&] { return read_small_file(session / "queue.json", 1 << 20).value() == "[]"; });
  EXPECT_EQ(read_small_file(session / "queue.json", 1 << 20).value(), "[]");
}

// The order matters: the worker must be inside the hanging transfer before the route changes, or
// its first upload would simply succeed and nothing would be interrupted. The already accepted
// request stays unanswered, and only later ones get 204.
TEST_F(Engine, ShutdownDuringAHangingUploadIsAcknowledgedInTime) {
  Reply silent;
  silent.never_answer = true;
  svc.route("POST", kUploadPath, silent);
  TelemetryConfig c = config();
  c.upload.request_timeout = kPatience;
  auto h = start(c);
  ASSERT_TRUE(h);
  ASSERT_TRUE(svc.wait_for_requests(1, kPatience));  // the worker now waits inside the transfer
  svc.route("POST", kUploadPath, status(204));       // the final upload may finish
  // What the exit step does: raise the flag, post Shutdown, wait. The
  // transfer's own limit is twice this wait: only the flag can free the
  // worker in time.
  h->shutdown_requested->store(true);
  auto acked = post_and_wait<Ack>(
      *h, [](ReplySender<Ack> tx) { return WorkerCommand(ShutdownCmd{false, std::move(tx)}); }, kPatience / 2);
  EXPECT_TRUE(acked.ok()) << acked.error();
  // The worker picks its own session id, so the folder is found through the id in the first
  // request's body.
  const fs::path session = base / "states" / Json::parse(svc.requests()[0].body)["events"][0]["session_id"].get<std::string>();
  EXPECT_TRUE((*read_session_snapshot(session))->clean) << "an orderly quit, not an abnormal exit next time";
}

// A waiting command as the page sends it, asked again while the worker is
// still busy inside an upload or a sweep, which can outlast the one-second
// wait on a loaded machine; both commands are idempotent, so a late first one
// is harmless.
template <class Send>
auto patiently(Send send) {
  // Sends at least once and repeats only on a time-out; any other error is returned at once. After
  // the deadline the last time-out is returned, so the caller's own check reports it.
  const auto end = std::chrono::steady_clock::now() + kPatience;
  auto r = send();
  while (r.is(brindle::ErrorCode::kTimedOut) && std::chrono::steady_clock::now() < end) r = send();
  return r;
}

TEST_F(Engine, SwitchingOffWritesPrefsEmptiesTheQueueAndPurges) {
  TelemetryConfig c = config();
  c.timing.sweep_interval_min = 60s;  // only the first sweep, before the folder below exists
  auto h = start(c);
  ASSERT_TRUE(h);
  ASSERT_TRUE(svc.wait_for_requests(1, kPatience));
  const ProcessIdentity dead = testing::ended_process();
  const uint64_t now = static_cast<uint64_t>(clock.wall_ms());
  const fs::path other = old_session("11111111-1111-4111-8111-111111111111",
                                     SessionSnapshot{dead.pid, dead.birth, "", "1.0.6", false, false, false, 1, 1, 1, now - 10},
                                     {sample_event("x", now - 10)});
  // Read before the command is sent, so the discard limit that the worker writes cannot be earlier
  // than this. The other session's event, stamped 10 ms before now, therefore falls before the
  // limit and must be purged.
  const int64_t t = clock.wall_ms();
  auto r = patiently([&] { return send_enabled_and_wait(*h, false); });
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(*r);
  EXPECT_FALSE(h->enabled->load());
  auto prefs = read_prefs(base.path());
  ASSERT_TRUE(prefs.ok() && *prefs);
  EXPECT_FALSE((*prefs)->enabled);
  EXPECT_GE((*prefs)->discard_before_ms, static_cast<uint64_t>(t));
  // The purge follows the reply.
  eventually([&] {
    return (*read_session_snapshot(other))->clean && read_small_file(other / "queue.json", 4096).value() == "[]";
  });
  EXPECT_TRUE((*read_session_snapshot(other))->clean);
  EXPECT_EQ(read_small_file(other / "queue.json", 4096).value(), "[]");
  record_feature_event(state, "undo", std::nullopt, std::nullopt, std::nullopt);  // off: posts nothing

  // Switching on again must work on the same running worker, and the prefs file must follow. The
  // limit of the earlier switch-off is not checked here.
  auto again = patiently([&] { return send_enabled_and_wait(*h, true); });
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_TRUE(*again);
  EXPECT_TRUE((*read_prefs(base.path()))->enabled);
  EXPECT_TRUE(patiently([&] { return send_update_intent_and_wait(*h, true); }).ok());
  run_exit_step(state, false, kPatience);
}

TEST_F(Engine, SweepReportsEndedSessionsOnce) {
  auto client = UploadClient::create(upload_config(svc));
  ASSERT_TRUE(write_prefs(base.path(), true, 0).ok());
  const uint64_t now = static_cast<uint64_t>(clock.wall_ms());
  const ProcessIdentity dead = testing::ended_process();
  const ProcessIdentity me = own_process_identity();
  // The three durations are deliberately out of order: runtime 5000, visible 9000, foreground
  // 7000. A window cannot be visible for longer than the run, so the report caps visible to 5000
  // and then foreground to that same 5000.
  SessionSnapshot s{dead.pid, dead.birth, "", "1.0.6", true, false, false, 5000, 9000, 7000, now - 1000};
  const std::string unclean = "00000000-0000-4000-8000-000000000001";
  const std::string panicked = "00000000-0000-4000-8000-000000000002";
  const std::string updated = "00000000-0000-4000-8000-000000000003";
  const std::string running = "00000000-0000-4000-8000-000000000004";
  const std::string expired = "00000000-0000-4000-8000-000000000005";
  const std::string forever = "00000000-0000-4000-8000-000000000006";
  old_session(unclean, s, {sample_event("q1", now - 2000)});
  fs::path p = old_session(panicked, s, {});
  // This is not valid JSON: an unreadable queue must not keep the session's own report from being
  // sent.
  std::ofstream(p / "queue.json") << "damaged";
  std::ofstream(marker_path_for(base.path(), dead.pid, dead.birth)) << "panic";
  SessionSnapshot u = s;
  // Clean together with an update intent still yields a report, a session_end with reason
  // "update". The sweep must then clear the intent, or the next pass would report the same update
  // again.
  u.update_intent = true;
  u.clean = true;
  old_session(updated, u, {});
  SessionSnapshot live = s;
  // The test's own identity stands for a session still in progress: the sweep must neither report
  // it nor touch its folder.
  live.pid = me.pid;
  live.process_create_identity = me.birth;
  old_session(running, live, {});
  SessionSnapshot old = s;
  // 91 days is 7,862,400,000 ms, more than 32 bits hold, so the ull suffix is needed to keep the
  // product from overflowing int. A session this old is deleted without a report.
  old.last_ts = now - 91ull * 24 * 3600 * 1000;
  old_session(expired, old, {});
  // The same age, but with no known process identity: the folder must stay, and no report is made
  // for it either.
  old.process_create_identity = 0;
  old_session(forever, old, {});

  uint64_t offset = 0;
  sweep(*client, offset);
  std::map<std::string, Json> by_session;
  for (const auto& e : events_sent(svc))
    if (e["event"] != "window_shown") by_session[e["session_id"].get<std::string>()] = e;
  ASSERT_EQ(by_session.size(), 3u);
  // The reports: ids derived from the session, durations capped in order.
  const Json& a = by_session[unclean];
  EXPECT_EQ(a["event"], "abnormal_exit");
  EXPECT_EQ(a["error_code"], "unclean_exit");
  EXPECT_EQ(a["event_id"], report_event_id(unclean, "abnormal_exit_unclean_exit"));
  // The report carries the last time stamp of the session, not the time of the sweep that made it.
  EXPECT_EQ(a["ts"], now - 1000);
  EXPECT_EQ(a["runtime_ms"], 5000);
  EXPECT_EQ(a["visible_ms"], 5000);
  EXPECT_EQ(a["foreground_ms"], 5000);
  EXPECT_EQ(a["is_test"], true);
  EXPECT_EQ(by_session[panicked]["error_code"], "native_panic");
  EXPECT_FALSE(fs::exists(marker_path_for(base.path(), dead.pid, dead.birth)));
  EXPECT_EQ(by_session[updated]["event"], "session_end");
  EXPECT_EQ(by_session[updated]["exit_reason"], "update");
  EXPECT_FALSE(by_session.count(running));
  EXPECT_EQ(events_sent(svc).size(), 4u) << "the queued event of the unclean session went too";
  EXPECT_FALSE(fs::exists(base / "states" / expired));
  EXPECT_TRUE(fs::exists(base / "states" / forever));
  EXPECT_TRUE(fs::exists(base / "states" / running));
  auto snap = *read_session_snapshot(base / "states" / updated);
  EXPECT_TRUE(snap->clean);
  EXPECT_FALSE(snap->update_intent) << "a queued update report is not queued again";
  for (const auto& id : {unclean, panicked, updated})
    EXPECT_FALSE(fs::exists(base / "states" / id / kLeaseFileName));

  const size_t sent = svc.request_count();
  sweep(*client, offset);
  EXPECT_EQ(svc.request_count(), sent) << "a second sweep adds nothing";
}

TEST_F(Engine, SweepSendsInBatchesAndKeepsWhatFailed) {
  auto client = UploadClient::create(upload_config(svc));
  ASSERT_TRUE(write_prefs(base.path(), true, 0).ok());
  const ProcessIdentity dead = testing::ended_process();
  const uint64_t now = static_cast<uint64_t>(clock.wall_ms());
  std::vector<Event> queue;
  // Time stamps fall as i rises: e0 is at now-99955 and e44 at now-99999, so the file starts with
  // the newest. The sort check below can then pass only if the sweep puts the events in order
  // itself.
  for (int i = 0; i < 45; ++i) queue.push_back(sample_event("e" + std::to_string(i), now - 100000 + static_cast<uint64_t>(45 - i)));
  const fs::path dir = old_session("00000000-0000-4000-8000-00000000000a",
                                   SessionSnapshot{dead.pid, dead.birth, "", "v", false, true, false, 0, 0, 0, now}, queue);
  std::atomic<int> calls{0};
  // The second request fails with 503 and the rest succeed. The first pass delivers 20 events,
  // fails on the next batch and stops there, leaving 45-20=25; the second pass sends those as 20
  // and 5.
  svc.route("POST", kUploadPath, [&](const RecordedRequest&) { return status(++calls == 2 ? 503 : 204); });
  uint64_t offset = 0;
  sweep(*client, offset);
  EXPECT_EQ(calls.load(), 2);
  auto left = parse_event_list(read_small_file(dir / "queue.json", 1 << 20).value()).value();
  ASSERT_EQ(left.size(), 25u);
  EXPECT_TRUE(std::is_sorted(left.begin(), left.end(), [](const Event& x, const Event& y) { return x.ts < y.ts; }));
  EXPECT_EQ(Json::parse(svc.requests()[0].body)["events"].size(), 20u);
  sweep(*client, offset);
  EXPECT_EQ(parse_event_list(read_small_file(dir / "queue.json", 1 << 20).value())->size(), 0u);
  EXPECT_FALSE(fs::exists(dir / kLeaseFileName));

  // A lease of a live process keeps the folder out of reach.
  std::vector<Event> more = {sample_event("late", now - 5)};
  ASSERT_TRUE(write_queue_file(dir, more).ok());
  // The test process itself is recorded as the holder, so the lease belongs to a process that is
  // certainly alive while the sweep looks at it.
  std::ofstream(dir / kLeaseFileName) << lease_record(own_process_identity().pid, own_process_identity().birth);
  const size_t sent = svc.request_count();
  sweep(*client, offset);
  EXPECT_EQ(svc.request_count(), sent);
}

TEST_F(Engine, DiscardedSessionsAreNeutralisedAndRotationCoversAll) {
  auto client = UploadClient::create(upload_config(svc));
  const uint64_t now = static_cast<uint64_t>(clock.wall_ms());
  // The discard limit is now, and each session below ended 1000 ms earlier, so all 51 fall before
  // it.
  ASSERT_TRUE(write_prefs(base.path(), true, now).ok());
  const ProcessIdentity dead = testing::ended_process();
  std::vector<fs::path> dirs;
  for (int i = 0; i < 51; ++i) {
    char id[40];
    // The fixed part has 24 characters and the padded number 12, so the id takes 36 and fits the
    // buffer with its terminating null.
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    dirs.push_back(old_session(id, SessionSnapshot{dead.pid, dead.birth, "", "v", false, false, false, 0, 0, 0, now - 1000},
                               {sample_event(id, now - 1000)}));
  }
  uint64_t offset = 0;
  sweep(*client, offset);
  // One pass handles at most 50 folders. With 51 of them, one is left over, and the offset tells
  // the next pass to begin there.
  EXPECT_EQ(offset, 50u);
  EXPECT_EQ(svc.request_count(), 0u) << "sessions before the discard limit are never reported";
  size_t neutral = 0;
  // Each comparison adds 1 or 0, giving the number of folders whose queue was emptied. The count
  // is used because the test need not know which folder was left over.
  for (const auto& d : dirs) neutral += read_small_file(d / "queue.json", 4096).value() == "[]";
  EXPECT_EQ(neutral, 50u);
  sweep(*client, offset);
  for (const auto& d : dirs) EXPECT_TRUE((*read_session_snapshot(d))->clean);
}

// Calls flush_batch directly on a hand-built state, with no worker thread, to show that the prefs
// file on disk decides. The state's own enabled is set to true at the start, yet a missing file
// and one that says off both hold the batch back as a retry.
TEST_F(Engine, NoPrefsOrSwitchedOffSendsNothing) {
  auto client = UploadClient::create(upload_config(svc));
  WorkerState w;
  w.base_dir = base.path();
  w.clock = &clock;
  w.enabled = true;
  ASSERT_TRUE(start_session(w).ok());
  EXPECT_EQ(flush_batch(take_upload_batch(w.queue), *client, w), UploadOutcome::kRetry);
  ASSERT_TRUE(write_prefs(base.path(), false, 0).ok());
  EXPECT_EQ(flush_batch(take_upload_batch(w.queue), *client, w), UploadOutcome::kRetry);
  EXPECT_EQ(svc.request_count(), 0u);
  // With a limit this high, every queued event lies before it and is discarded. That counts as
  // delivered so that the queue is emptied, although no request is made.
  ASSERT_TRUE(write_prefs(base.path(), true, UINT64_MAX - 1).ok());
  EXPECT_EQ(flush_batch(take_upload_batch(w.queue), *client, w), UploadOutcome::kDelivered);
  EXPECT_TRUE(w.queue.empty());
  EXPECT_EQ(svc.request_count(), 0u);
}

}  // namespace
}  // namespace brindle::telemetry
