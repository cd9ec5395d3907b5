// A 20 MiB conversion round trip through toolbox_online_request (dispatcher,
// Base64 both ways, JSON result text) against the local test service, which
// echoes the uploaded part; the floor is the same multipart POST and response
// read with a bare libcurl easy handle. The service runs in a child process
// so that its buffers do not count as the bridge's memory. The page's
// argument is made before each call (outside the timing) and handed to the
// dispatcher as the shell hands over what it parsed.
//
// Last lines: the peak resident memory the round trip added, in multiples of
// the body size, and toolbox_roundtrip_ratio=<bridge/floor>.
#include <curl/curl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <string>

#include "bench/common/ratio_main.h"
#include "lib/dispatcher.h"
#include "support/https_service/https_service.h"
#include "common/base64.h"
#include "toolbox/toolbox_commands.h"

namespace brindle {
namespace {

constexpr size_t kBodyBytes = 20u << 20;
constexpr const char* kPath = "/api/convert/repairpdf";

ServiceConfig g_service;
Json g_args;
std::string g_body;

struct NullHost {
  struct Events : EventSink {
    void emit(const std::string&, const Json&) override {}
  } events;
  struct Picker : FolderPicker {
    Result<std::optional<std::string>> pick_folder(const std::string&) override { return std::optional<std::string>(); }
  } picker;
  struct Bar : Taskbar {
    Status set_progress(TaskbarProgressState, uint32_t) override { return {}; }
  } taskbar;
  Host host{events, picker, taskbar};
};

struct Bridge {
  AppState app;
  ToolboxState toolbox;
  NullHost null;
  Dispatcher dispatcher{app, null.host, toolbox_command_entries(toolbox, g_service)};

  // One call as the page makes it (one request id after the other, each
  // ended before the next); gives the length of the answer's JSON text.
  size_t round_trip(Json args) {
    std::promise<Result<Json>> answer;
    dispatcher.dispatch("toolbox_online_request", std::move(args),
                        [&](Result<Json> r) { answer.set_value(std::move(r)); });
    Result<Json> r = answer.get_future().get();
    if (!r) {
      std::fprintf(stderr, "bench_toolbox: %s\n", r.error().c_str());
      std::abort();
    }
    return answer_json_text(*r).size();
  }
};

size_t append(char* p, size_t s, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, s * n);
  return s * n;
}

struct Reader {
  const std::string* data;
  size_t pos = 0;
};

size_t read_body(char* buf, size_t s, size_t n, void* user) {
  auto* r = static_cast<Reader*>(user);
  const size_t len = std::min(s * n, r->data->size() - r->pos);
  std::memcpy(buf, r->data->data() + r->pos, len);
  r->pos += len;
  return len;
}

size_t floor_round_trip() {
  CURL* h = curl_easy_init();
  std::string response;
  Reader reader{&g_body};
  curl_mime* mime = curl_mime_init(h);
  curl_mimepart* part = curl_mime_addpart(mime);
  curl_mime_name(part, "file");
  curl_mime_data_cb(part, static_cast<curl_off_t>(g_body.size()), read_body, nullptr, nullptr, &reader);
  curl_mime_filename(part, "in.pdf");
  curl_mime_type(part, "application/pdf");
  curl_slist* fields = curl_slist_append(nullptr, "Expect:");
  const std::string url = g_service.origin + kPath;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CAINFO, g_service.ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, fields);
  curl_easy_setopt(h, CURLOPT_MIMEPOST, mime);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response);
  if (curl_easy_perform(h) != CURLE_OK) std::abort();
  curl_easy_cleanup(h);
  curl_mime_free(mime);
  curl_slist_free_all(fields);
  return response.size();
}

void BM_Bridge(benchmark::State& state) {
  Bridge bridge;
  for (auto _ : state) {
    state.PauseTiming();
    Json args = g_args;
    state.ResumeTiming();
    benchmark::DoNotOptimize(bridge.round_trip(std::move(args)));
  }
}
BENCHMARK(BM_Bridge)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_Floor(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(floor_round_trip());
}
BENCHMARK(BM_Floor)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

long status_kib(const char* key) {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  return -1;
}

// The service in a child process; gives its origin and CA file.
pid_t start_service(ServiceConfig& out) {
  int p[2];
  if (::pipe(p) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    testing::HttpsService svc;
    svc.keep_bodies(false);
    svc.route("POST", kPath, testing::HttpsService::echo_part("file"));
    const std::string line = svc.origin() + "\n" + svc.ca_file() + "\n";
    if (::write(p[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(1);
    ::close(p[1]);
    ::pause();  // until the parent ends it
    ::_exit(0);
  }
  ::close(p[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) {
    text.append(buf, static_cast<size_t>(n));
    if (std::count(text.begin(), text.end(), '\n') == 2) break;
  }
  ::close(p[0]);
  const size_t nl = text.find('\n');
  out.origin = text.substr(0, nl);
  out.ca_file = text.substr(nl + 1, text.size() - nl - 2);
  return pid;
}

}  // namespace
}  // namespace brindle

int main(int argc, char** argv) {
  using namespace brindle;
  for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) ::unsetenv(v);
  const pid_t service = start_service(g_service);
  curl_global_init(CURL_GLOBAL_DEFAULT);

  g_body.resize(kBodyBytes);
  for (size_t i = 0; i < g_body.size(); ++i) g_body[i] = static_cast<char>(i * 2654435761u >> 13);
  g_args = Json::object();
  g_args["request"] = Json::object();
  g_args["request"]["request_id"] = "6f1c2a9e-0b3d-4e5f-8a7b-9c0d1e2f3a4b";
  g_args["request"]["path"] = kPath;
  g_args["request"]["filename"] = "in.pdf";
  g_args["request"]["mime"] = "application/pdf";
  g_args["request"]["body_base64"] = encode_base64(g_body);

  benchmark::Initialize(&argc, argv);
  bench::BestTimeReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  // Peak memory one round trip adds on a warm bridge (the page's argument
  // exists before): the request as read, the decoded body, the collected
  // answer, its Base64 and the JSON text.
  double added = -1;
  {
    Bridge bridge;
    bridge.round_trip(g_args);
    Json args = g_args;
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = status_kib("VmRSS:");
    bridge.round_trip(std::move(args));
    const long peak = status_kib("VmHWM:");
    if (before > 0 && peak > 0) added = static_cast<double>(peak - before) * 1024.0 / static_cast<double>(kBodyBytes);
  }
  ::kill(service, SIGKILL);
  ::waitpid(service, nullptr, 0);

  const double bridge = reporter.best("BM_Bridge"), floor = reporter.best("BM_Floor");
  std::printf("toolbox_roundtrip_added_memory_x_body=%.2f\n", added);
  if (bridge <= 0 || floor <= 0) {
    std::printf("toolbox_roundtrip_ratio=nan\n");
    return 1;
  }
  std::printf("toolbox_roundtrip_ratio=%.2f\n", bridge / floor);
  return 0;
}
