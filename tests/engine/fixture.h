#pragma once
// A real folder to rename in and a real journal folder (XDG_DATA_HOME points
// into the same temporary tree), plus helpers to make plans from real
// fingerprints and to read what ended up on disk.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/uuid.h"
#include "engine/execute.h"
#include "engine/plan.h"
#include "engine/scan.h"
#include "engine/store/journal_file.h"
#include "lib/app_state.h"
#include "lib/host.h"
#include "platform/file_ops.h"
#include "support/temp_folder.h"

namespace brindle::test {

namespace fs = std::filesystem;

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_text(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

inline std::string sha256_hex(const std::string& data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

class RecordingSink : public EventSink {
 public:
  void emit(const std::string& name, const Json& payload) override {
    std::lock_guard<std::mutex> lock(mu);
    events.emplace_back(name, payload);
    if (on_emit) on_emit(events.size());
  }
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> events;
  std::function<void(size_t)> on_emit;
};

struct Tree {
  brindle::testing::TempFolder folder;
  fs::path base = folder.path();
  fs::path root;
  fs::path journals;

  Tree() {
    root = base / "folder";
    fs::create_directories(root);
    setenv("XDG_DATA_HOME", (base / "data").c_str(), 1);
    journals = base / "data" / "com.brindle.trellis" / "rename-journal";
  }

  void put(const std::string& name, const std::string& content) const { write_text(root / name, content); }

  // name -> content of every regular file in the folder.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(root)) out[e.path().filename().string()] = read_text(e.path());
    return out;
  }

  fs::path journal(const std::string& id) const { return journals / (id + ".jsonl"); }

  std::vector<std::string> journal_names() const {
    std::vector<std::string> out;
    if (!fs::exists(journals)) return out;
    for (const auto& e : fs::directory_iterator(journals)) {
      const std::string n = e.path().filename().string();
      if (n.size() > 6 && n.substr(n.size() - 6) == ".jsonl") out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // The "kind" of every line of a journal.
  std::vector<std::string> kinds(const std::string& id) const {
    std::vector<std::string> out;
    std::istringstream in(read_text(journal(id)));
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line)["kind"].get<std::string>());
    return out;
  }

  AuthorizedRoot authorize() const {
    Result<AuthorizedRoot> r = check_chosen_folder(EngineEnv{}, root.string());
    EXPECT_TRUE(r.ok()) << r.error();
    return *r;
  }

  // A ready item from the file as it is on disk now.
  PlanItem item(const std::string& source, const std::string& target, uint32_t id = 0) const {
    PlanItem it;
    it.file_id = id;
    it.source_name = source;
    it.target_name = target;
    it.status = PlanStatus::ready();
    FileOps& ops = native_file_ops();
    Result<DirHandle> dir = ops.open_root_dir(root.string());
    EXPECT_TRUE(dir.ok());
    ProbeResult p = ops.probe_name(*dir, source);
    const auto* fp = std::get_if<HandleFingerprint>(&p);
    EXPECT_NE(fp, nullptr) << source;
    if (fp != nullptr) it.fingerprint = fp->fingerprint;
    return it;
  }

  Plan plan(const std::vector<std::pair<std::string, std::string>>& renames) const {
    Plan p;
    p.summary.plan_id = new_uuid_v4();
    p.root_identity = authorize().identity;
    uint32_t id = 0;
    for (const auto& [s, t] : renames) p.items.push_back(item(s, t, id++));
    p.summary.total = p.summary.ready = p.items.size();
    return p;
  }

  // The small batch most tests run: a.txt, b.txt, c.txt made with alpha,
  // beta, gamma, and a plan that renames them to x.txt, y.txt, z.txt.
  Plan three_file_plan() const {
    put("a.txt", "alpha");
    put("b.txt", "beta");
    put("c.txt", "gamma");
    return plan({{"a.txt", "x.txt"}, {"b.txt", "y.txt"}, {"c.txt", "z.txt"}});
  }

  // Authorises the folder in `state` and stores the plan; returns its id.
  std::string store_plan(AppState& state, Plan p) const {
    const std::string token = new_uuid_v4();
    {
      std::lock_guard<std::mutex> lock(state.authorized_roots.mu);
      state.authorized_roots.by_token[token] = authorize();
    }
    const std::string id = p.summary.plan_id;
    std::lock_guard<std::mutex> lock(state.plans.mu);
    state.plans.by_id[id] = StoredPlan{token, std::move(p)};
    return id;
  }
};

// Gives `state` a file layer of its own that runs the hook right before each
// rename system call, until the scope ends.
class RenameHookScope {
 public:
  RenameHookScope(AppState& state, BeforeRenameHook hook)
      : state_(state), ops_(make_native_file_ops(std::move(hook))), previous_(state.env.files) {
    state_.env.files = ops_.get();
  }
  ~RenameHookScope() { state_.env.files = previous_; }
  RenameHookScope(const RenameHookScope&) = delete;
  RenameHookScope& operator=(const RenameHookScope&) = delete;

 private:
  AppState& state_;
  std::unique_ptr<FileOps> ops_;
  FileOps* previous_;
};

// Runs a real batch a->x, b->y, c->z (Tree::three_file_plan) and returns its id.
inline std::string run_batch(Tree& t) {
  ExecuteContext ctx{t.journals, t.authorize().path, t.three_file_plan(), new_uuid_v4(), nullptr,
                     std::make_shared<std::atomic<bool>>(false), {}};
  Result<ExecuteOutcome> r = execute_plan(ctx);
  EXPECT_TRUE(r.ok()) << r.error();
  return ctx.batch_id;
}

}  // namespace brindle::test
