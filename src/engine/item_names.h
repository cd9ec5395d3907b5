#pragma once
// An item of a batch by its two names, as the journals key it: a Begin, and
// every later record of the item, names it by source and target together.
#include <cstddef>
#include <functional>
#include <string_view>
#include <utility>

namespace brindle {

// Views into the names of an entry that outlives the key and never moves
// (held in a deque, which keeps its elements in place as it grows).
using ItemNames = std::pair<std::string_view, std::string_view>;

struct ItemNamesHash {
  size_t operator()(const ItemNames& k) const {
    const size_t h = std::hash<std::string_view>{}(k.first);
    return h ^ (std::hash<std::string_view>{}(k.second) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
  }
};

}  // namespace brindle
