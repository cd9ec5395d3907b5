/*
 * Reduces a batch journal to one entry per source and target pair, in the order of their first
 * Begin, each with the step its records reached, and turns such a list into JSON. The journal is
 * folded in a single pass, so a record can only affect an item whose Begin came before it. The
 * disk and the undo journals are not consulted.
 */
#include "engine/batch_items.h"

#include <deque>
#include <iterator>
#include <optional>
#include <unordered_map>
#include <variant>

#include "engine/item_names.h"
#include "engine/reading_budget.h"
#include "engine/store/journal_file.h"
#include "engine/store/journal_reader.h"

namespace brindle {

namespace {

const char* step_name(JournaledStep step) {
  switch (step) {
    case JournaledStep::kRenamed: return "renamed";
    case JournaledStep::kFailed: return "failed";
    case JournaledStep::kBegun: return "begun";
  }
  return "begun";
}

}  // namespace

// An empty list gives an empty array.
Json journaled_items_to_json(const std::vector<JournaledItem>& items) {
  Json out = Json::array();
  for (const JournaledItem& item : items) {
    Json o = Json::object();
    o["source"] = item.source;
    o["target"] = item.target;
    o["step"] = step_name(item.step);
    out.push_back(std::move(o));
  }
  return out;
}

Result<std::vector<JournaledItem>> read_journaled_items(const std::filesystem::path& folder,
                                                        const std::string& batch_id) {
  // In a deque, so that the index's views into the names stay valid as it grows.
  std::deque<JournaledItem> items;
  std::unordered_map<ItemNames, size_t, ItemNamesHash> at;
  const auto find = [&](const std::string& source, const std::string& target) -> JournaledItem* {
    const auto it = at.find(ItemNames{source, target});
    return it == at.end() ? nullptr : &items[it->second];
  };
  // Records are folded in as they are read: what is kept is the items' names.
  const auto fold = [&](JournalRecord&& r) {
    if (auto* b = std::get_if<journal::Begin>(&r)) {
      // A repeated Begin is skipped, so it cannot reset the step: Begin, Renamed, Begin for one
      // pair stays kRenamed.
      if (find(b->source, b->target) == nullptr) {
        const JournaledItem& item =
            items.emplace_back(JournaledItem{std::move(b->source), std::move(b->target), JournaledStep::kBegun});
        // The key must view the stored item's strings, since those of the record have been moved
        // from.
        at.emplace(ItemNames{item.source, item.target}, items.size() - 1);
      }
    } else if (const auto* x = std::get_if<journal::Renamed>(&r)) {
      if (JournaledItem* item = find(x->source, x->target)) item->step = JournaledStep::kRenamed;
    } else if (const auto* d = std::get_if<journal::ItemDone>(&r)) {
      // ItemDone counts as renamed too, so either record is enough.
      if (JournaledItem* item = find(d->source, d->target)) item->step = JournaledStep::kRenamed;
    } else if (const auto* f = std::get_if<journal::ItemFailed>(&r)) {
      JournaledItem* item = find(f->source, f->target);
      // A failure never lowers a renamed item, while a later Renamed does raise a failed one:
      // Begin, ItemFailed, Renamed ends as kRenamed, and so does Begin, Renamed, ItemFailed.
      if (item != nullptr && item->step != JournaledStep::kRenamed) item->step = JournaledStep::kFailed;
    }
    return true;
  };
  // Declared outside the read so that the budget draw lasts until the function returns, while the
  // items are still held.
  std::optional<JournalReadingHold> held;
  Result<JournalReading> read = visit_journal_settled(
      folder / journal_file_name(batch_id), JournalVisit{draw_when_opened(batch_journal_budget(), held), fold, {}});
  if (!read) return std::move(read).take_error();
  // Moving the names out leaves the index's views unusable, so this must come after the last
  // lookup.
  return std::vector<JournaledItem>(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
}

}  // namespace brindle
