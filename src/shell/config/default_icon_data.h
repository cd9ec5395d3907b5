#pragma once
// The default window icon, generated at build time (brindle_ui_pack icon).
#include <cstddef>
#include <cstdint>

namespace brindle::icon_data {
extern const std::uint32_t kWidth;
extern const std::uint32_t kHeight;
extern const unsigned char kRgba[];  // kWidth * kHeight * 4 bytes, rows top-down
extern const std::size_t kRgbaSize;
extern const unsigned char kPng[];  // the same image as a PNG file
extern const std::size_t kPngSize;
}  // namespace brindle::icon_data
