#pragma once
#include <nlohmann/json.hpp>

namespace brindle {

// Every JSON value the program writes keeps its keys in insertion order.
using Json = nlohmann::ordered_json;

}  // namespace brindle
