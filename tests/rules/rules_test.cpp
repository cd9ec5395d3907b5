/*
 * Checks rename rules at three stages: reading them from JSON, validating them for a number of
 * files, and applying them to a name body at a position. The tests are mostly tables whose rows
 * are compared with an exact result or message, so a change of wording fails them too. Only the
 * reader tests go through JSON; the others build RenameRule values directly, and so can hand over
 * rules that another stage would refuse.
 */
#include "engine/rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brindle {
namespace {

Json J(const char* text) { return Json::parse(text); }

// Uses EXPECT, since ASSERT cannot be used in a function that returns a value. On a refusal the
// failure is recorded and a default rule returned, so the caller's loop goes on to its other rows.
RenameRule parse_ok(const char* text) {
  auto r = parse_rename_rule(J(text));
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error());
  return r.ok() ? *r : RenameRule{};
}

// n counts units, not bytes: 128 copies of a four-byte character make 512 bytes.
std::string repeat(const std::string& unit, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// The array form gives the mode first and then its fields in order, so ["number","n",7,2] starts
// at 7 with two digits and yields "n07". Inside a chain the mode may also be an index: 0 affix, 1
// replace, 2 number. The last row shows that the reader takes whatever fits a u32; the tighter
// limits on start and padding belong to validate_rule.
TEST(RuleReader, AcceptsObjectAndArrayForms) {
  struct Case {
    const char* json;
    const char* body;
    // Zero-based place of the file in the batch, added to start: start 1 at position 4 gives 5,
    // padded to "005".
    uint64_t position;
    const char* expected;
  } cases[] = {
      {R"({"prefix":"a_","suffix":"_z","mode":"affix"})", "x", 0, "a_x_z"},
      // Leftover members of another mode are ignored.
      {R"({"mode":"replace","find":"o","replace_with":"0","prefix":9,"rules":null})", "foo", 0, "f00"},
      {R"({"mode":"number","base_name":"p","start":1,"padding":3})", "old", 4, "p005"},
      {R"(["affix","<",">"])", "x", 0, "<x>"},
      {R"(["number","n",7,2])", "x", 0, "n07"},
      {R"(["chain",[["affix","a",""],{"mode":1,"find":"a","replace_with":"b"}]])", "a", 0, "bb"},
      {R"({"mode":"chain","rules":[[0,"p",""],[2,"n",1,1]]})", "x", 2, "n3"},
      {R"({"mode":"number","base_name":"","start":4294967295,"padding":0})", "x", 0, "4294967295"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(apply_rule(parse_ok(c.json), c.body, c.position), c.expected);
  }
}

// The rows pin down which complaint is made. A length leaves out the mode, so ["affix","a"] has
// length 1. An integer outside u32 is an invalid value, but 1.0 is an invalid type even though it
// is whole. An integer mode is refused in a top-level object, yet inside a chain it is read as an
// index and refused only when out of range, as 7 is.
TEST(RuleReader, RefusalTexts) {
  struct Case {
    const char* json;
    const char* message;
  } cases[] = {
      {R"({"prefix":"a","suffix":"b"})", "missing field `mode`"},
      {R"({"mode":"Affix","prefix":"a","suffix":"b"})",
       "unknown variant `Affix`, expected one of `affix`, `replace`, `number`, `chain`"},
      {R"({"mode":0,"prefix":"a","suffix":"b"})", "invalid type: integer `0`, expected variant identifier"},
      {R"(["affix","a"])", "invalid length 1, expected struct variant RenameRule::Affix with 2 elements"},
      {R"(["replace","a","b","c"])", "invalid length 3, expected struct variant RenameRule::Replace with 2 elements"},
      {R"(["number","a",1])", "invalid length 2, expected struct variant RenameRule::Number with 3 elements"},
      {R"(["chain"])", "invalid length 0, expected struct variant RenameRule::Chain with 1 element"},
      {R"([])", "missing field `mode`"},
      {R"({"mode":"affix","prefix":"a"})", "missing field `suffix`"},
      {R"({"mode":"number","base_name":"a","padding":1})", "missing field `start`"},
      {R"({"mode":"affix","prefix":null,"suffix":""})", "invalid type: null, expected a string"},
      {R"({"mode":"number","base_name":"a","start":-1,"padding":1})", "invalid value: integer `-1`, expected u32"},
      {R"({"mode":"number","base_name":"a","start":4294967296,"padding":1})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"mode":"number","base_name":"a","start":1.0,"padding":1})",
       "invalid type: floating point `1.0`, expected u32"},
      {R"({"mode":"number","base_name":"a","start":1,"padding":1e1})",
       "invalid type: floating point `10.0`, expected u32"},
      {R"({"mode":"number","base_name":"a","start":"1","padding":1})", "invalid type: string \"1\", expected u32"},
      {R"({"mode":"chain","rules":{}})", "invalid type: map, expected a sequence"},
      {R"({"mode":"chain","rules":[{"mode":7}]})", "invalid value: integer `7`, expected variant index 0 <= i < 4"},
      {R"({"mode":"chain","rules":[5]})", "invalid type: integer `5`, expected internally tagged enum RenameRule"},
      {R"("affix")", "invalid type: string \"affix\", expected internally tagged enum RenameRule"},
      {R"(null)", "invalid type: null, expected internally tagged enum RenameRule"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = parse_rename_rule(J(c.json));
    // Stops the whole test at the first rule wrongly accepted, because there would be no error to
    // read below.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.message);
  }
}

// Each round opens two arrays, the chain and its member list, and "]]" closes both. The text is
// balanced and its innermost rule is valid, which leaves depth as the only ground for refusal. The
// reader has to answer with an error, not recurse 100000 levels.
TEST(RuleReader, DeepNestingIsRefusedWithoutExhaustingTheStack) {
  std::string text;
  for (int i = 0; i < 100000; ++i) text += R"(["chain",[)";
  text += R"(["affix","",""])";
  for (int i = 0; i < 100000; ++i) text += "]]";
  auto r = parse_rename_rule(Json::parse(text));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "recursion limit exceeded");
}

// Besides the texts, the rows fix the order of the checks: length before forbidden characters, an
// empty find text before a bad replacement, and in a chain the first failing member, counted from
// 1 in the message. Numbering is valid while start + count - 1 stays within 999999999, so a start
// of 999999999 passes for one file and fails for two. The UINT64_MAX row needs that sum checked
// without wrapping round.
TEST(RuleValidation, Messages) {
  using A = RenameRule::Affix;
  using R = RenameRule::Replace;
  using N = RenameRule::Number;
  using C = RenameRule::Chain;
  // Exactly at the limit, so one more ASCII letter makes 256 units and fails.
  const std::string u255 = repeat("a", 255);
  // Each character takes two UTF-16 units, 256 in all. Counting characters would give 128 and
  // wrongly pass.
  const std::string astral128 = repeat("\U0001F600", 128);
  struct Case {
    const char* name;
    RenameRule rule;
    // Number of files the rule is to name; it matters only to number rules.
    uint64_t count;
    const char* message;  // nullptr: valid
  } cases[] = {
      {"empty affix", A{"", ""}, 3, nullptr},
      {"255 units", A{u255, ""}, 1, nullptr},
      {"256 units", A{u255 + "b", ""}, 1, "前缀过长（上限 255 UTF-16 单位）"},
      {"astral counts two", A{"", astral128}, 1, "后缀过长（上限 255 UTF-16 单位）"},
      {"length before chars", A{u255 + "/", ""}, 1, "前缀过长（上限 255 UTF-16 单位）"},
      {"slash", A{"a/b", ""}, 1, "前缀含路径分隔符或非法字符"},
      {"backslash", A{"", "\\"}, 1, "后缀含路径分隔符或非法字符"},
      {"colon", R{":", ""}, 1, "查找文本含路径分隔符或非法字符"},
      {"C1 control", R{"a", "\xC2\x85"}, 1, "替换文本含路径分隔符或非法字符"},
      {"DEL", A{"\x7f", ""}, 1, "前缀含路径分隔符或非法字符"},
      {"NUL", A{std::string("a\0", 2), ""}, 1, "前缀含路径分隔符或非法字符"},
      {"quote", A{"\"", ""}, 1, "前缀含路径分隔符或非法字符"},
      {"pipe", N{"|", 1, 1}, 1, "名称主体含路径分隔符或非法字符"},
      {"U+00A0 allowed", A{"\xC2\xA0", ". CON"}, 1, nullptr},
      {"find empty first", R{"", "<bad>"}, 1, "查找文本为空"},
      {"empty replacement ok", R{"x", ""}, 1, nullptr},
      {"start max one file", N{"", 999999999, 1}, 1, nullptr},
      {"start max two files", N{"", 999999999, 1}, 2, "编号超出上限：999999999 + 2 - 1 > 999999999"},
      {"count zero", N{"", 999999999, 1}, 0, nullptr},
      {"huge count", N{"", 1, 1}, UINT64_MAX, "编号超出上限：1 + 18446744073709551615 - 1 > 999999999"},
      {"start 0", N{"", 0, 1}, 1, "起始编号须在 1..=999999999"},
      {"start above max", N{"", 1000000000, 1}, 1, "起始编号须在 1..=999999999"},
      {"padding 10", N{"", 1, 10}, 1, nullptr},
      {"padding 11", N{"", 1, 11}, 1, "编号位数须在 1..=10"},
      {"padding 0", N{"", 1, 0}, 1, "编号位数须在 1..=10"},
      {"chain empty", C{}, 1, "规则链为空"},
      {"chain of 8", C{std::vector<RenameRule>(8, A{"", ""})}, 1, nullptr},
      {"chain of 9", C{std::vector<RenameRule>(9, A{"", ""})}, 1, "规则链过长（最多 8 条）"},
      {"member text label", C{{A{"", ""}, A{"", "?"}}}, 1, "链第2条：后缀含路径分隔符或非法字符"},
      {"member length label", C{{R{u255 + "x", ""}}}, 1, "链第1条：查找文本过长（上限 255 UTF-16 单位）"},
      {"member find empty", C{{A{"", ""}, A{"", ""}, R{"", ""}}}, 1, "链第3条：查找文本为空"},
      {"member start", C{{N{"", 0, 1}}}, 1, "链第1条：起始编号须在 1..=999999999"},
      {"member padding", C{{A{"", ""}, N{"", 1, 0}}}, 1, "链第2条：编号位数须在 1..=10"},
      {"member overflow", C{{N{"", 999999999, 1}}}, 2, "链第1条：编号超出上限：999999999 + 2 - 1 > 999999999"},
      {"first failing member wins", C{{A{"", ""}, A{"/", ""}, N{"", 0, 0}}}, 1, "链第2条：前缀含路径分隔符或非法字符"},
      {"nested chain", C{{A{"", ""}, A{"", ""}, C{{A{"/", ""}}}}}, 1, "链第3条：不允许嵌套链"},
      {"nested empty chain", C{{C{}}}, 1, "链第1条：不允许嵌套链"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Status st = validate_rule(c.rule, c.count);
    if (c.message == nullptr) {
      EXPECT_TRUE(st.ok()) << st.error();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error(), c.message);
    }
  }
}

// The index passed in is zero-based and the label one-based, so 4 becomes 5. Outside a chain the
// message comes back untouched.
TEST(RuleValidation, WrapChainError) {
  EXPECT_EQ(wrap_chain_error(false, 4, "m"), "m");
  EXPECT_EQ(wrap_chain_error(true, 4, "m"), "链第5条：m");
}

// A number rule discards the body it is given, so an affix shows only if it comes later in the
// chain. Padding is a minimum width: 100 with padding 2 stays "100". Sums stop at the u32 maximum
// instead of wrapping, even for position UINT64_MAX. An empty find text, which validate_rule
// refuses, must leave the body unchanged here.
TEST(RuleApply, Bodies) {
  using A = RenameRule::Affix;
  using R = RenameRule::Replace;
  using N = RenameRule::Number;
  using C = RenameRule::Chain;
  struct Case {
    const char* name;
    RenameRule rule;
    const char* body;
    uint64_t position;
    const char* expected;
  } cases[] = {
      {"empty affix keeps body", A{"", ""}, "name", 0, "name"},
      {"affix", A{"前", "後"}, "名", 0, "前名後"},
      {"non-overlapping from left", R{"aa", "b"}, "aaa", 0, "ba"},
      {"inserted text not rescanned", R{"a", "aa"}, "aba", 0, "aabaa"},
      {"remove every occurrence", R{"-", ""}, "a-b--c", 0, "abc"},
      {"absent find", R{"zz", "y"}, "abc", 0, "abc"},
      {"case-sensitive", R{"A", "x"}, "aA", 0, "ax"},
      {"multibyte find", R{"é", "e"}, "café é", 0, "cafe e"},
      {"empty find unchanged", R{"", "x"}, "abc", 0, "abc"},
      {"number pos 0", N{"photo", 1, 3}, "old", 0, "photo001"},
      {"number pos 2", N{"photo", 1, 3}, "old", 2, "photo003"},
      {"number wider than padding", N{"", 100, 2}, "old", 0, "100"},
      {"number saturates", N{"x", 4294967295u, 1}, "old", 5, "x4294967295"},
      {"number saturates on huge position", N{"x", 1, 1}, "old", UINT64_MAX, "x4294967295"},
      {"affix then number drops prefix", C{{A{"p_", "_s"}, N{"n", 1, 2}}}, "b", 1, "n02"},
      {"number then affix surrounds", C{{N{"n", 1, 2}, A{"p_", "_s"}}}, "b", 1, "p_n02_s"},
      {"chain feeds results on", C{{R{"a", "b"}, R{"b", "c"}}}, "ab", 0, "cc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(apply_rule(c.rule, c.body, c.position), c.expected);
  }
}

// A result of exactly RULE_BODY_MAX_BYTES is allowed and one byte more gives nullopt, which the
// first two rows test from both sides.
TEST(RuleApply, BoundedStopsAsSoonAsABodyPassesTheCap) {
  using R = RenameRule::Replace;
  using A = RenameRule::Affix;
  using C = RenameRule::Chain;
  // Replacing "a" with this multiplies a body of a's by 255: one byte becomes 255, then 65025. On
  // 17 a's a single replace gives 4335 bytes, already past the cap.
  const std::string wide(255, 'a');
  const C grows{{R{"a", wide}, R{"a", wide}, R{"a", wide}, R{"a", wide}, R{"a", wide}, R{"a", wide}, R{"a", wide},
                 R{"a", wide}}};
  struct Case {
    const char* name;
    RenameRule rule;
    std::string body;
    // nullopt means the cap was passed at some step, even if a later member would have shrunk the
    // body again.
    std::optional<std::string> expected;
  } cases[] = {
      {"exactly the cap", A{"", "b"}, std::string(RULE_BODY_MAX_BYTES - 1, 'x'),
       std::string(RULE_BODY_MAX_BYTES - 1, 'x') + "b"},
      {"one byte past the cap", A{"a", "b"}, std::string(RULE_BODY_MAX_BYTES - 1, 'x'), std::nullopt},
      {"one replace past the cap", R{"a", wide}, std::string(17, 'a'), std::nullopt},
      // 255^8 bytes if applied whole; stopped within the first members.
      {"eight growing members", grows, "a", std::nullopt},
      // The cap holds for every member's result, not only the last one.
      {"shrunk again after passing the cap", C{{R{"a", wide}, R{"a", wide}, R{wide, ""}}}, "a", std::nullopt},
      {"short chain unchanged", C{{R{"a", "bb"}, A{"<", ">"}}}, "a", "<bb>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Position 0 will do for every row, as the table holds no number rule.
    EXPECT_EQ(apply_rule_bounded(c.rule, c.body, 0), c.expected);
  }
}

}  // namespace
}  // namespace brindle
