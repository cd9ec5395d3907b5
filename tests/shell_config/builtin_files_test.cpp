/*
 * Checks lookup, decoding, script hashes and MIME types for UI files stored compressed in a
 * generated table. The source folders are the reference: read_tree loads them from disk, and the
 * decoded files and their hashes are compared with what it returns. Damage is tested on an
 * AlteredTable, which redirects single streams to its own bytes and leaves the shared fixture
 * table untouched. Several expected counts, such as four global hashes and one shared stream,
 * follow from the fixture folder, so adding files there can change them.
 */
#include "shell/config/builtin_files.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "test_tables.h"

namespace brindle {
namespace {

using testing::fixture_table;
using testing::read_tree;

// Gives the form a security policy uses for a script hash. Base64 turns the 32 digest bytes into
// 44 characters, and EVP_EncodeBlock adds a NUL, hence the 45-byte buffer. As 32 leaves a
// remainder of 2 when divided by 3, the text ends in exactly one "=".
std::string sha256_source(std::string_view text) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
  unsigned char b64[45];
  EVP_EncodeBlock(b64, md, 32);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

// The listing is compared as a sequence, so a missing, extra or misplaced path fails. The ASSERT
// below leaves only this helper; the calling test carries on.
void expect_table_matches_tree(const BuiltinFileTable& table, const std::filesystem::path& dir) {
  auto tree = read_tree(dir);
  std::vector<std::string> listed;
  for (const auto& f : list_builtin_files(table)) listed.emplace_back(f.path);
  std::vector<std::string> expected;
  for (const auto& [path, _] : tree) expected.push_back(path);
  EXPECT_EQ(listed, expected);  // table order is path order
  for (const auto& [path, bytes] : tree) {
    auto got = get_builtin_file(table, path);
    ASSERT_TRUE(got.has_value()) << path;
    EXPECT_TRUE(*got == bytes) << path << ": " << got->size() << " bytes decoded, " << bytes.size() << " on disk";
  }
}

TEST(BuiltinFiles, EveryFixtureFileDecodesToItsSourceBytes) {
  expect_table_matches_tree(fixture_table(), FIXTURE_UI_DIR);
  // Non-ASCII, blank and '?' in paths survive the generated sources.
  EXPECT_EQ(*get_builtin_file(fixture_table(), "/i18n/中文.json"), "{\"hello\":\"你好\"}");
  EXPECT_EQ(*get_builtin_file(fixture_table(), "/odd dir/a b?c.txt"), "odd name\n");
  // An empty file is found and has empty contents, which differs from a path that is not found.
  EXPECT_EQ(*get_builtin_file(fixture_table(), "/data/empty.txt"), "");
  EXPECT_TRUE(has_builtin_file(fixture_table(), "/.vite/manifest.json"));
}

TEST(BuiltinFiles, ProgramTableMatchesTheUiFolder) {
  expect_table_matches_tree(program_builtin_files(), PROGRAM_UI_DIR);
  // The program's UI folder may lack an index page. The page checks are then skipped, while the
  // comparison with the folder above has already run.
  if (std::filesystem::exists(PROGRAM_UI_DIR "/index.html")) {
    // The main window's page is served from the table.
    EXPECT_TRUE(is_builtin_page(program_builtin_files(), "/index.html"));
    EXPECT_TRUE(get_builtin_file(program_builtin_files(), "/index.html").has_value());
  }
}

TEST(BuiltinFiles, EqualContentsShareOneStream) {
  const auto files = list_builtin_files(fixture_table());
  // The search result is dereferenced unchecked, so the path must be in the table.
  auto stored = [&](std::string_view p) {
    return std::find_if(files.begin(), files.end(), [&](const BuiltinFile& f) { return f.path == p; })->stored;
  };
  // The addresses are compared and not the bytes, since only equal addresses show that the stream
  // is stored once.
  EXPECT_EQ(stored("/assets/app.js").data(), stored("/copy/app.js").data());
  EXPECT_NE(stored("/assets/app.js").data(), stored("/assets/crlf.js").data());
  const auto* raw = fixture_table().raw;
  // The fixture has exactly one repeated content, so there is one stream fewer than files.
  EXPECT_EQ(raw->stream_count + 1, raw->file_count);
}

TEST(BuiltinFiles, OnlyTheExactPathIsFound) {
  const char* misses[] = {
      "index.html",   "/INDEX.HTML",   "/Index.html", "/index.htm", "/index.html/", "//index.html",
      "/./index.html", "/index.htmlx", "/assets",     "/assets/",   "",             "/",
      "/odd dir/a b?c.tx", "/odd%20dir/a b?c.txt", "/index.html ",
  };
  for (const char* p : misses) {
    // Both lookups run on each path, so they cannot come to disagree about what exists.
    EXPECT_FALSE(get_builtin_file(fixture_table(), p).has_value()) << p;
    EXPECT_FALSE(has_builtin_file(fixture_table(), p)) << p;
  }
  // A path with an embedded NUL is not its prefix.
  EXPECT_FALSE(get_builtin_file(fixture_table(), std::string_view("/index.html\0", 12)).has_value());
  // The real path is still found, so the misses above are not due to a table that finds nothing.
  EXPECT_TRUE(get_builtin_file(fixture_table(), "/index.html").has_value());
  EXPECT_FALSE(get_builtin_file(BuiltinFileTable{}, "/index.html").has_value());
}

// A copy of the fixture table whose streams can be altered.
struct AlteredTable {
  // This copies the table's header only; its stream pointer still leads to the shared data until
  // table() redirects it. It has to be declared before streams, which is initialised from it.
  ui_table::RawTable raw = brindle_fixture_ui_table();
  std::vector<ui_table::Stream> streams{raw.streams, raw.streams + raw.stream_count};
  // Owns the replacement bytes. When this vector grows, the inner vectors are moved and keep their
  // storage, so data pointers set earlier stay valid.
  std::vector<std::vector<unsigned char>> buffers;
  // The returned table points into this object, so the object must outlive it and stay where it
  // is.
  BuiltinFileTable table() {
    raw.streams = streams.data();
    return BuiltinFileTable{&raw};
  }
  // The path must exist, as the result of find_file is not checked. Files with equal contents
  // share a stream, so a change made through one path shows under the other too.
  ui_table::Stream& stream_of(std::string_view path) {
    return streams[raw.find_file(path.data(), path.size())->stream];
  }
  // The recorded raw_size is left alone, so a replacement is still expected to decode to the
  // original length.
  void replace(std::string_view path, std::vector<unsigned char> bytes) {
    buffers.push_back(std::move(bytes));
    stream_of(path).data = buffers.back().data();
    stream_of(path).size = static_cast<std::uint32_t>(buffers.back().size());
  }
  std::vector<unsigned char> bytes_of(std::string_view path) {
    auto& s = stream_of(path);
    return {s.data, s.data + s.size};
  }
};

TEST(BuiltinFiles, DamagedOrTruncatedStreamGivesNothing) {
  for (const char* path : {"/data/text.css", "/data/noise.bin", "/index.html"}) {
    SCOPED_TRACE(path);
    const auto original = AlteredTable().bytes_of(path);
    // Above 4 bytes, the shortened and halved cases are both non-empty and differ: 5 bytes give 4
    // and 2.
    ASSERT_GT(original.size(), 4u);
    std::vector<std::vector<unsigned char>> cases;
    cases.emplace_back(original.begin(), original.end() - 1);                   // last byte lost
    cases.emplace_back(original.begin(), original.begin() + original.size() / 2);  // cut in half
    cases.emplace_back();                                                       // nothing stored
    auto trailing = original;
    trailing.push_back(0);
    cases.push_back(trailing);  // bytes after the stream's end
    for (std::size_t i = 0; i < cases.size(); ++i) {
      // A fresh copy for each case keeps one kind of damage from hiding another.
      AlteredTable t;
      t.replace(path, cases[i]);
      EXPECT_FALSE(get_builtin_file(t.table(), path).has_value()) << "case " << i;
    }
    // Bytes that are no Brotli stream at all.
    AlteredTable garbage;
    garbage.replace(path, std::vector<unsigned char>(64, 0xff));
    EXPECT_FALSE(get_builtin_file(garbage.table(), path).has_value());
  }
  // A stream that decodes to more or fewer bytes than recorded is refused.
  for (std::int64_t delta : {-1, 1}) {
    AlteredTable t;
    // The cast turns -1 into 4294967295, and unsigned addition wraps, so a raw_size of 100 would
    // become 99.
    t.stream_of("/data/text.css").raw_size += static_cast<std::uint32_t>(delta);
    EXPECT_FALSE(get_builtin_file(t.table(), "/data/text.css").has_value()) << delta;
  }
  // Other entries of the same table are unaffected.
  AlteredTable t;
  t.replace("/data/text.css", {});
  EXPECT_TRUE(get_builtin_file(t.table(), "/index.html").has_value());
}

TEST(BuiltinFiles, ScriptHashesAreSortedKeepDuplicatesAndIgnoreCrlf) {
  const auto tree = read_tree(FIXTURE_UI_DIR);
  // A path that is no page has no inline scripts, so only the global hashes come back.
  auto hashes = builtin_csp_hashes(fixture_table(), "/not-a-page.html");
  ASSERT_EQ(hashes.size(), 4u);  // every .js file, the two equal ones twice
  EXPECT_TRUE(std::is_sorted(hashes.begin(), hashes.end()));
  auto count = [&](const std::string& h) { return std::count(hashes.begin(), hashes.end(), h); };
  // The count of 2 comes from /assets/app.js and its equal /copy/app.js: the stream is shared, but
  // each file adds its hash.
  EXPECT_EQ(count(sha256_source(tree.at("/assets/app.js"))), 2);
  // CR LF pairs hash as LF; the bytes served keep their CR LF.
  const std::string crlf = tree.at("/assets/crlf.js");
  EXPECT_EQ(count(sha256_source("const a = 1;\nconst b = \"\\r\";\nexport { a, b };\n")), 1);
  EXPECT_EQ(count(sha256_source(crlf)), 0);
  EXPECT_EQ(*get_builtin_file(fixture_table(), "/assets/crlf.js"), crlf);
  // A lone CR is not a CR LF pair and stays.
  EXPECT_EQ(count(sha256_source(tree.at("/assets/mixed.js"))), 1);
  for (auto h : hashes) EXPECT_TRUE(h.starts_with("'sha256-") && h.ends_with("='")) << h;
}

TEST(BuiltinFiles, PagesCarryTheirInlineScriptHashesAfterTheGlobalOnes) {
  EXPECT_EQ(list_builtin_pages(fixture_table()),
            (std::vector<std::string_view>{"/index.html", "/tools/inline.html"}));
  const auto globals = builtin_csp_hashes(fixture_table(), "/nope");
  EXPECT_EQ(builtin_csp_hashes(fixture_table(), "/index.html"), globals);
  EXPECT_EQ(builtin_csp_hashes(fixture_table(), "/assets/app.js"), globals);
  // Page paths are case-sensitive, so this one gets no inline hashes.
  EXPECT_EQ(builtin_csp_hashes(fixture_table(), "/TOOLS/inline.html"), globals);
  // Inline script text as the browser sees it: newlines normalised, the
  // script with a src attribute skipped, tag names in any case.
  std::vector<std::string> inline_hashes = {sha256_source("\nwindow.x = 1;\n"),
                                            sha256_source("console.log(\"b\")")};
  // The inline hashes are sorted among themselves and then follow the global ones; the joined list
  // as a whole need not be sorted.
  std::sort(inline_hashes.begin(), inline_hashes.end());
  auto expected = globals;
  for (const auto& h : inline_hashes) expected.push_back(h);
  EXPECT_EQ(builtin_csp_hashes(fixture_table(), "/tools/inline.html"), expected);
  EXPECT_TRUE(is_builtin_page(fixture_table(), "/tools/inline.html"));
  EXPECT_FALSE(is_builtin_page(fixture_table(), "/assets/app.js"));
}

TEST(BuiltinFiles, ConcurrentReadersEachGetTheWholeFile) {
  const std::string expected = *get_builtin_file(fixture_table(), "/data/text.css");
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      // A failed read gives an empty optional, which never equals the expected text, so it is
      // simply not counted. Eight threads with 20 reads each make the 160 checked after the joins.
      for (int k = 0; k < 20; ++k)
        if (get_builtin_file(fixture_table(), "/data/text.css") == expected) ++good;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 160);
}

// The extension is matched without regard to case and is taken from the last path segment, so the
// dot in "/dir.js/LICENSE" does not count. For "/archive.tar.gz" the type falls back to
// application/octet-stream, as it does for names with no extension.
TEST(BuiltinFiles, MimeTypeByExtension) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/index.html", "text/html;charset=utf-8"},
      {"/assets/a.JS", "text/javascript;charset=utf-8"},
      {"/assets/a.css", "text/css;charset=utf-8"},
      {"/toolkit/catalog.json", "application/json;charset=utf-8"},
      {"/wasm/q.wasm", "application/wasm"},
      {"/_i18n/logo.png", "image/png"},
      {"/x.svg", "image/svg+xml;charset=utf-8"},
      {"/fonts/a.woff2", "font/woff2"},
      {"/cmaps/78-EUC-H.bcmap", "application/octet-stream"},
      {"/cmaps/LICENSE", "application/octet-stream"},
      {"/dir.js/LICENSE", "application/octet-stream"},
      {"/archive.tar.gz", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(mime_type_for_path(c.path), c.type) << c.path;
}

}  // namespace
}  // namespace brindle
