// A quit while commands still run: the bridge is deleted, as it is with the
// window at the exit step, while async commands answer and emit events on
// their threads and a rename run emits its progress. Run in the sanitizer
// build as well, where anything that reaches the freed bridge is reported.
#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/dispatcher.h"
#include "shell/bridge.h"
#include "shell/qt_host.h"
#include "support/temp_folder.h"

namespace brindle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempFolder;

// What the test waits for happens at once on an idle machine; the bound only
// keeps a failing run from hanging.
constexpr auto kPatience = 60s;
constexpr int kRounds = 10;
constexpr int kFiles = 60;
constexpr int kChatterers = 8;
const QString kKey = QStringLiteral("key");

struct FixedPicker : FolderPicker {
  std::string folder;
  Result<std::optional<std::string>> pick_folder(const std::string&) override {
    return std::optional<std::string>(folder);
  }
};
struct NullTaskbar : Taskbar {
  Status set_progress(TaskbarProgressState, uint32_t) override { return {}; }
};

// The rename commands and "chatter", which emits events until told to stop
// and then answers.
std::vector<CommandEntry> quit_table(const std::atomic<bool>& stop, std::atomic<int>& chattering) {
  std::vector<CommandEntry> t = rename_command_entries();
  t.push_back({"chatter", CommandMode::kAsync, [&stop, &chattering](CommandCall& c) -> Result<Json> {
                 ++chattering;
                 for (int i = 0; !stop.load(); ++i) c.host.events.emit("chatter", Json(i));
                 return Json("done");
               }});
  return t;
}

// The page's side of the bridge: answers by call id, and the events heard.
class Page {
 public:
  explicit Page(Bridge& bridge) {
    bridge.add_listener("rename://progress", 1);
    bridge.add_listener("chatter", 2);
    QObject::connect(&bridge, &Bridge::reply, [this](double id, bool ok, const QString& payload) {
      answers_[id] = ok ? Json::parse(payload.toStdString()) : Json({{"err", payload.toStdString()}});
    });
    QObject::connect(&bridge, &Bridge::nativeEvent, [this](const QString& name, const QString&) {
      if (name == QStringLiteral("rename://progress")) ++progress_;
    });
  }

  // Runs the event loop until `done` holds; false after kPatience.
  template <class Pred>
  static bool spin_until(Pred done) {
    const auto end = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
  }

  Json call(Bridge& bridge, double id, const char* name, const Json& args) {
    bridge.invoke(kKey, id, QString::fromUtf8(name), QString::fromStdString(args.dump()));
    if (!spin_until([&] { return answers_.count(id) > 0; })) return Json({{"err", "no answer"}});
    return answers_[id];
  }

  int progress() const { return progress_; }

 private:
  std::map<double, Json> answers_;
  int progress_ = 0;
};

size_t names_with_prefix(const fs::path& folder, const std::string& prefix) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(folder)) n += e.path().filename().string().rfind(prefix, 0) == 0;
  return n;
}

TEST(BridgeQuit, CommandsThatOutliveTheBridgeReachNothingFreed) {
  TempFolder home;
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  int argc = 1;
  char arg0[] = "bridge_quit_test";
  char* argv[] = {arg0, nullptr};
  QCoreApplication app(argc, argv);
  AppState state;

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const fs::path folder = home / ("round" + std::to_string(round));
    fs::create_directories(folder);
    for (int i = 0; i < kFiles; ++i) std::ofstream(folder / ("f" + std::to_string(i) + ".txt")) << i;

    std::atomic<bool> stop{false};
    std::atomic<int> chattering{0};
    FixedPicker picker;
    picker.folder = folder.string();
    NullTaskbar taskbar;
    auto* bridge = new Bridge(kKey, [] { return true; }, nullptr);
    QtEventSink events(*bridge);
    Host host{events, picker, taskbar};
    Dispatcher dispatcher(state, host, quit_table(stop, chattering));
    bridge->set_routes(
        [&dispatcher](const std::string& name, Json args, Respond respond) {
          return dispatcher.dispatch(name, std::move(args), std::move(respond));
        },
        nullptr);
    Page page(*bridge);

    const Json scan = page.call(*bridge, 1, "rename_pick_and_scan", Json::object());
    ASSERT_TRUE(scan.contains("root_token")) << scan.dump();
    std::vector<uint32_t> ids;
    for (const auto& f : scan["files"]) ids.push_back(f["id"]);
    const Json plan = page.call(*bridge, 2, "rename_preview",
                                Json({{"token", scan["root_token"]},
                                      {"selectedIds", ids},
                                      {"rule", {{"mode", "affix"}, {"prefix", "q_"}, {"suffix", ""}}}}));
    ASSERT_TRUE(plan.contains("summary")) << plan.dump();

    for (int i = 0; i < kChatterers; ++i)
      bridge->invoke(kKey, 10 + i, QStringLiteral("chatter"), QStringLiteral("{}"));
    bridge->invoke(kKey, 3, QStringLiteral("rename_execute"),
                   QString::fromStdString(Json({{"planId", plan["summary"]["plan_id"]}}).dump()));
    ASSERT_TRUE(Page::spin_until([&] { return page.progress() > 0 && chattering.load() == kChatterers; }));

    // The exit step: no more calls, a bounded wait that the running commands
    // outlast, then the window, and the bridge with it, goes.
    EXPECT_FALSE(dispatcher.close_and_wait(0ms));
    delete bridge;
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(20ms);  // the commands go on emitting into nothing
    stop.store(true);
    dispatcher.wait_idle();
    QCoreApplication::processEvents();
    EXPECT_EQ(names_with_prefix(folder, "q_"), static_cast<size_t>(kFiles)) << "the run went on to its end";
  }
}

}  // namespace
}  // namespace brindle
