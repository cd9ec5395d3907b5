// The exact key lists of every command answer whose object keys the page's
// contract fixes, nested objects included. A key added, dropped or moved in
// any of them fails here; new information belongs in a new command.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/batch_items.h"
#include "engine/execute.h"
#include "engine/history.h"
#include "engine/plan.h"
#include "engine/recovery.h"
#include "engine/scan.h"
#include "engine/undo.h"
#include "lib/dispatcher.h"
#include "telemetry/commands.h"
#include "telemetry/handle.h"
#include "toolbox/online_request.h"
#include "toolbox/save_commands.h"

namespace brindle {
namespace {

using Keys = std::vector<std::string>;

// Returns the keys in the order the object iterates them. The result is compared as a vector, so a
// moved key fails just like a missing one, and Json has to keep insertion order for lists such as
// batch_id, root_path, started_ms to match. An empty object gives an empty list.
Keys keys_of(const Json& object) {
  Keys out;
  // A value of another type becomes a one-entry list holding its dump. It matches none of the
  // wanted lists, and the failure message then shows what was there instead of an object.
  if (!object.is_object()) return {"<not an object: " + object.dump() + ">"};
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

// One fingerprint serves the undoable item and both plan items. Its parts come out as keys of the
// item itself, with the file identity nested, and in two orders: sha256 before size for the
// undoable item, but last for the plan item.
const Fingerprint kPrint{{1, 2}, std::string(64, 'a'), 3, 4};

TEST(ResultShapes, KeysAreExactlyTheContractsInItsOrder) {
  // The listing is an array of rows followed by warnings, which is why the row is reached below as
  // listing[0][0].
  const Json listing = history_listing_to_json(HistoryListing{{HistoryRow{"b", "/r", 1, 2, ""}}, {"w"}});
  const Json detail = batch_detail_to_json(BatchDetail{"b", "/r", {3}, {UndoableItem{"a", "x", kPrint}}, {{"c", "z"}}});
  // Two items with one renamed and none undone leave one unsettled, the pair c and z, so the
  // nested item shape has something to show. The last, empty member has no key in the wanted list.
  BatchOutcome outcome{false, false, 2, 1, 0, {{"c", "z"}}, {}};
  const Json states = batch_states_to_json({BatchState{"b", outcome}});
  const Json journaled = journaled_items_to_json({JournaledItem{"a", "x", JournaledStep::kRenamed}});
  // Two items are needed because the shapes differ: a manual state adds a fourth key, reason,
  // which a renamed item must not carry even as an empty string.
  const Json report = recovery_report_to_json(RecoveryReport{
      "b", "/r",
      {RecoveryItem{ItemState{ItemStateKind::kRenamed, ""}, "a", "x"}, RecoveryItem{ItemState::manual("why"), "c", "z"}},
      {}, true});
  const Json undo = undo_results_to_json({UndoItemResult{"a", "x", true, ""}});
  const Json executed = execute_result_to_json("b", ExecuteOutcome{{ExecuteItemResult{"a", "x", false, "e"}}, false});
  const Json progress = rename_progress_to_json("b", RenameProgressMessage{1, 2, "x"});
  const Json scan = scan_result_to_json(ScanResult{"t", "/r", {ScanFile{1, "a", 2, 3}}, false, 1});
  // One ready and one conflicting item, since a status takes two forms: ready is a bare string,
  // while a conflict is an object whose single key is conflict.
  Plan plan{PlanSummary{"p", "t", 2, 1, 0, 1, true},
            {5, 6},
            {PlanItem{1, "a", "x", PlanStatus::ready(), kPrint},
             PlanItem{2, "b", "x", PlanStatus::conflict("clash"), kPrint}}};
  const Json planned = plan_to_json(plan);
  const Json online = online_response_to_json(NativeOnlineResponse{RequestId{}, 200, {{"content-type", "a/b"}}, "AA=="});
  const Json saved = save_result_to_json(SaveOutputsResult{false, {"/o/a"}, {SaveFailure{"b", "e"}}, "/o"});
  // No directory was chosen here, yet the directory key is still expected, so a cancelled answer
  // has the same four keys as a finished one.
  const Json cancelled_save = save_result_to_json(SaveOutputsResult{true, {}, {}, std::nullopt});
  telemetry::TelemetryState telemetry;

  // The objects are built by the real converters above, and the table names the object, the value
  // to inspect and its keys in order. A new command needs a row for its answer and one for every
  // nested object.
  struct Case {
    const char* what;
    Json object;
    Keys want;
  } cases[] = {
      {"history row", listing[0][0], {"batch_id", "root_path", "started_ms", "item_count", "label"}},
      {"batch detail", detail, {"batch_id", "root_path", "corrupt_lines", "undoable", "undone"}},
      {"undoable item", detail["undoable"][0], {"source", "target", "identity", "sha256", "size", "modified_ms"}},
      {"file identity", detail["undoable"][0]["identity"], {"volume_serial", "file_index"}},
      {"batch state", states[0], {"batch_id", "finished", "cancelled", "items", "renamed", "undone", "unsettled"}},
      {"unsettled item", states[0]["unsettled"][0], {"source", "target"}},
      {"journaled item", journaled[0], {"source", "target", "step"}},
      {"recovery report", report, {"batch_id", "root_path", "items", "corrupt_lines", "finished"}},
      {"recovery item", report["items"][0], {"state", "source", "target"}},
      {"manual recovery item", report["items"][1], {"state", "source", "target", "reason"}},
      {"undo item result", undo[0], {"source", "target", "ok", "error"}},
      {"execute item result", executed[1][0], {"source_name", "target_name", "ok", "error"}},
      {"rename progress", progress, {"batch_id", "done", "total", "current_target"}},
      {"scan result", scan, {"root_token", "root_path", "files", "truncated", "total_on_disk"}},
      {"scanned file", scan["files"][0], {"id", "name", "size", "modified_ms"}},
      {"plan", planned, {"summary", "root_identity", "items"}},
      {"plan summary", planned["summary"], {"plan_id", "root_token", "total", "ready", "unchanged", "conflict", "blocked"}},
      {"plan root identity", planned["root_identity"], {"volume_serial", "file_index"}},
      {"plan item",
       planned["items"][0],
       {"file_id", "source_name", "target_name", "status", "identity", "size", "modified_ms", "sha256"}},
      {"conflict status", planned["items"][1]["status"], {"conflict"}},
      {"online response", online, {"request_id", "status", "headers", "body_base64"}},
      {"save result", saved, {"cancelled", "saved", "failed", "directory"}},
      {"cancelled save result", cancelled_save, {"cancelled", "saved", "failed", "directory"}},
      {"save failure", saved["failed"][0], {"name", "error"}},
      {"update context", update_context_json(), {"kind", "exeDir", "evidence", "supported"}},
      {"telemetry state", telemetry::telemetry_get_state(telemetry), {"enabled", "ready"}},
  };
  // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run names all the
  // shapes that changed.
  for (const Case& c : cases) EXPECT_EQ(keys_of(c.object), c.want) << c.what;

  // The arrays around the objects: positions, not keys, but as fixed.
  EXPECT_EQ(listing.size(), 2u);
  // The execute answer has three positions, with the item results at index 1.
  EXPECT_EQ(executed.size(), 3u);
  // An undone pair is written as a two-element array, whereas an unsettled pair in the batch state
  // is an object with source and target.
  EXPECT_EQ(detail["undone"][0], Json::array({"c", "z"}));
  // The string half of the status forms; the table above checks the object half on the second
  // item.
  EXPECT_EQ(planned["items"][0]["status"], "ready");
}

}  // namespace
}  // namespace brindle
