#include <string>

#include <gtest/gtest.h>

#include "platform/file_ops.h"

namespace brindle {
namespace {

TEST(CheckTargetName, Table) {
  struct Case {
    std::string name;
    std::string reason;  // empty: accepted
  };
  const std::string u255(255, 'a');
  // 85 three-byte characters: 85 UTF-16 units but 255 bytes; one more is 258.
  std::string cjk85;
  for (int i = 0; i < 85; ++i) cjk85 += "名";
  const Case cases[] = {
      {"", "名称为空"},
      {".", "非法名称"},
      {"..", "非法名称"},
      {"a/b", "包含路径分隔符或盘符"},
      {"a\\b", "包含路径分隔符或盘符"},
      {"c:x", "包含路径分隔符或盘符"},
      {std::string("a\0b", 3), "包含控制字符"},
      {"a\tb", "包含控制字符"},
      {"a\x7f", "包含控制字符"},
      {"a\xc2\x85", "包含控制字符"},  // U+0085
      {"a*b?c", "包含非法字符 ?"},   // tested in the fixed order, not by position
      {"a|b<c", "包含非法字符 <"},
      {"a\"b", "包含非法字符 \""},
      {"name.", "不能以点或空格结尾"},
      {"name ", "不能以点或空格结尾"},
      {"CON.txt", "保留设备名 con"},
      {"Com1", "保留设备名 com1"},
      {"lpt\xc2\xb9.log", "保留设备名 lpt\xc2\xb9"},
      {"console.txt", ""},
      {"com0", ""},
      {".gitignore", ""},
      {u255, ""},
      {u255 + "a", "文件名过长"},
      {cjk85, ""},
      {cjk85 + "名", "文件名过长"},  // 86 UTF-16 units, 258 bytes
      {"\xff.txt", "非法名称"},
      {"照片 001.jpg", ""},
  };
  for (const Case& c : cases) {
    Status st = check_target_name(c.name);
    EXPECT_EQ(st.ok() ? std::string() : st.error(), c.reason) << "name: " << c.name;
  }
  // 128 characters outside the BMP: 256 UTF-16 units (and 512 bytes).
  std::string astral;
  for (int i = 0; i < 128; ++i) astral += "\xf0\x9f\x98\x80";
  EXPECT_EQ(check_target_name(astral).error(), "文件名过长");
}

}  // namespace
}  // namespace brindle
