// The rename commands of the dispatcher's table: argument reading in the
// order the page's contract fixes, then the body.
#include "common/json_expect.h"
#include "engine/undo.h"
#include "lib/dispatcher.h"
#include "lib/rename_commands.h"

namespace brindle {
namespace {

// `onlyNames`: one [source, target] pair of texts per position of
// `onlyIndexes`, the items the page showed at those positions.
Result<std::vector<UndoItemName>> read_undo_names(Json v) {
  constexpr const char* kPair = "a pair of texts [source, target]";
  if (!v.is_array()) return err(json_invalid_type(v, "a sequence"));
  std::vector<UndoItemName> out;
  out.reserve(v.size());
  for (Json& pair : v) {
    // The size test must come before the indexing below: on a mutable Json array, operator[] past
    // the end would grow it with nulls instead of failing. A three-element entry is refused too,
    // not cut to two.
    if (!pair.is_array() || pair.size() != 2) return err(json_invalid_type(pair, kPair));
    if (!pair[0].is_string() || !pair[1].is_string()) return err(json_invalid_type(pair, kPair));
    // Moves the texts out, which is why v is taken by value and the loop reference is mutable.
    // optional_custom hands its value over as an rvalue, so after this the key's content is gone
    // from the call's arguments and must not be read again.
    out.push_back({std::move(pair[0].get_ref<std::string&>()), std::move(pair[1].get_ref<std::string&>())});
  }
  return out;
}

}  // namespace

// program_command_entries appends these entries to the shell's, and the dispatcher then keys them
// by name; its emplace keeps the first of two equal names, so a repeated name would be silently
// dropped. rename_cancel alone is kSync: it is answered inline, even while the limit of async
// tasks is reached.
std::vector<CommandEntry> rename_command_entries() {
  using M = CommandMode;
  return {
      {"pick_folder", M::kAsync, [](CommandCall& c) { return cmd_pick_folder(c.host.folder_picker); }},
      {"rename_pick_and_scan", M::kAsync,
       [](CommandCall& c) { return cmd_rename_pick_and_scan(c.state, c.host.folder_picker); }},
      {"rename_rescan", M::kAsync,
       [](CommandCall& c) -> Result<Json> {
         auto token = c.args.text("token");
         if (!token) return std::move(token).take_error();
         return cmd_rename_rescan(c.state, *token);
       }},
      {"rename_preview", M::kAsync,
       [](CommandCall& c) -> Result<Json> {
         // The first argument that fails ends the call, so with both token and rule missing the
         // page hears only about token. Reordering these reads changes which error it gets.
         auto token = c.args.text("token");
         if (!token) return std::move(token).take_error();
         auto ids = c.args.u32_list("selectedIds");
         if (!ids) return std::move(ids).take_error();
         auto rule = c.args.rule("rule");
         if (!rule) return std::move(rule).take_error();
         return cmd_rename_preview(c.state, *token, *ids, *rule);
       }},
      {"rename_execute", M::kAsync,
       [](CommandCall& c) -> Result<Json> {
         auto plan_id = c.args.text("planId");
         if (!plan_id) return std::move(plan_id).take_error();
         return cmd_rename_execute(c.state, c.host.events, *plan_id);
       }},
      {"rename_cancel", M::kSync, [](CommandCall& c) -> Result<Json> { return cmd_rename_cancel(c.state); }},
      {"rename_undo", M::kAsync,
       [](CommandCall& c) -> Result<Json> {
         auto batch_id = c.args.text("batchId");
         if (!batch_id) return std::move(batch_id).take_error();
         // Absent and null both give an empty optional, while [] gives a present list of no
         // positions; the body receives that difference.
         auto only = c.args.optional_u64_list("onlyIndexes");
         if (!only) return std::move(only).take_error();
         auto names = c.args.optional_custom("onlyNames", read_undo_names);
         if (!names) return std::move(names).take_error();
         // Names need indexes, but indexes may come without names. With onlyIndexes [4, 7] and one
         // pair, 1 != 2 refuses the call; two empty lists pass. Testing !*only first keeps the
         // size comparison from dereferencing an empty optional.
         if (*names && (!*only || (*names)->size() != (*only)->size())) {
           return c.args.wrap("onlyNames", "expected one pair per position of onlyIndexes");
         }
         return cmd_rename_undo(c.state, *batch_id, *only, *names);
       }},
      {"rename_recovery", M::kAsync,
       [](CommandCall& c) -> Result<Json> {
         auto batch_id = c.args.text("batchId");
         if (!batch_id) return std::move(batch_id).take_error();
         return cmd_rename_recovery(*batch_id);
       }},
      {"rename_list_history", M::kAsync, [](CommandCall&) { return cmd_rename_list_history(); }},
      {"rename_batch_states", M::kAsync, [](CommandCall&) { return cmd_rename_batch_states(); }},
      {"rename_batch_detail", M::kAsync,
       [](CommandCall& c) -> Result<Json> {
         auto batch_id = c.args.text("batchId");
         if (!batch_id) return std::move(batch_id).take_error();
         return cmd_rename_batch_detail(*batch_id);
       }},
      {"rename_batch_items", M::kAsync,
       [](CommandCall& c) -> Result<Json> {
         auto batch_id = c.args.text("batchId");
         if (!batch_id) return std::move(batch_id).take_error();
         // The id is only known to be text here; the body itself checks that it is usable.
         return cmd_rename_batch_items(*batch_id);
       }},
      {"rename_interrupted_batch", M::kAsync, [](CommandCall&) { return cmd_rename_interrupted_batch(); }},
  };
}

}  // namespace brindle
