// The page export against real archives: a real database file, and the archive read back by the
// unzip tools and by Python's zipfile.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zip.h>

#if defined(__SANITIZE_ADDRESS__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();  // the address sanitizer's count
#else
#include <malloc.h>
#endif

#include "export/format.h"
#include "export/pages.h"
#include "export/render_ahead.h"
#include "export/test_support.h"
#include "test_fixtures/temp_db.h"

namespace velbrin::export_ {
namespace {

namespace fs = std::filesystem;
using testing::shell_quoted;
using testing::run;
using testing::slurp;
using testing::testdata;

struct Fixture : ::testing::Test {
  test_fixtures::TempDir tmp{"velbrin_export"};
  db::Connection conn = test_fixtures::open_schema_copy(tmp.path() / "lodrane.db");
  void SetUp() override {
    testing::seed_pages(conn);
    testing::seed_documents(conn);
  }
};

// Entry names of an archive in their stored order, read with libzip.
std::vector<std::string> entry_names(const fs::path& archive) {
  std::vector<std::string> out;
  int err = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &err);
  if (!za) return {"<unreadable>"};
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) out.emplace_back(zip_get_name(za, i, 0));
  zip_close(za);
  return out;
}

// Python's own reading of every entry: name, time, method, versions, extra fields and text.
nlohmann::json python_read(const fs::path& archive) {
  const std::string script =
      "import json,sys,zipfile\n"
      "z=zipfile.ZipFile(sys.argv[1])\n"
      "print(json.dumps([dict(name=i.filename,time=list(i.date_time),method=i.compress_type,"
      "need=i.extract_version,extra=i.extra.hex(),text=z.read(i).decode(\"utf-8\")) for i in z.infolist()]))\n";
  auto r = run("python3 -c " + shell_quoted(script) + " " + shell_quoted(archive));
  EXPECT_EQ(r.status, 0) << r.out;
  return nlohmann::json::parse(r.out, nullptr, false);
}

TEST(ExportFormatTest, NamesInAnyCaseAndNothingElse) {
  const std::vector<std::pair<std::string, std::optional<ExportFormat>>> cases = {
      {"md", ExportFormat::Markdown}, {"Markdown", ExportFormat::Markdown}, {"MD", ExportFormat::Markdown},
      {"JSON", ExportFormat::Json},   {"txt", ExportFormat::Text},          {"Text", ExportFormat::Text},
      {"TXT", ExportFormat::Text},    {" md", std::nullopt},                {"pdf", std::nullopt}};
  for (const auto& [name, want] : cases) {
    auto got = parse_format(name);
    ASSERT_EQ(got.has_value(), want.has_value()) << name;
    if (want) {
      EXPECT_EQ(*got, *want) << name;
    }
  }
  EXPECT_EQ(parse_format("PDF").error().message, "unknown export format: pdf");
  EXPECT_EQ(parse_format("\xc3\x89X").error().message, "unknown export format: \xc3\xa9x");
}

TEST_F(Fixture, ArchiveEntriesAsOutsideToolsReadThem) {
  const fs::path out = tmp.path() / "pages.zip";
  auto n = export_pages(conn, ExportFormat::Markdown, std::nullopt, std::nullopt, out);
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 3u);

  // unzip's listing: exactly these names, all dated 1980-01-01 00:00.
  auto listing = run("unzip -l " + shell_quoted(out));
  ASSERT_EQ(listing.status, 0) << listing.out;
  for (const char* name : {"2024-05-01-p1.md", "2024-05-01-p2.md", "2024-05-03-p1.md"}) {
    EXPECT_NE(listing.out.find(name), std::string::npos) << listing.out;
  }
  EXPECT_NE(listing.out.find("3 files"), std::string::npos) << listing.out;
  // zipinfo's short form: every entry deflated (at libzip's default level, shown as "defX") and
  // dated 1980-01-01 00:00:00.
  auto info = run("zipinfo -T " + shell_quoted(out));
  ASSERT_EQ(info.status, 0) << info.out;
  EXPECT_NE(info.out.find("number of entries: 3"), std::string::npos) << info.out;
  for (auto at = info.out.find(".md"); at != std::string::npos; at = info.out.find(".md", at + 1)) {
    const auto line_start = info.out.rfind('\n', at) + 1;
    const std::string line = info.out.substr(line_start, at - line_start);
    EXPECT_NE(line.find(" def"), std::string::npos) << line;
    EXPECT_NE(line.find("19800101.000000"), std::string::npos) << line;
  }

  auto entries = python_read(out);
  ASSERT_TRUE(entries.is_array()) << entries;
  ASSERT_EQ(entries.size(), 3u);
  const std::vector<std::string> order = {"2024-05-01-p1.md", "2024-05-01-p2.md", "2024-05-03-p1.md"};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    EXPECT_EQ(e["name"], order[i]);
    EXPECT_EQ(e["time"], nlohmann::json({1980, 1, 1, 0, 0, 0}));
    EXPECT_EQ(e["method"], 8);  // deflate
    EXPECT_LT(e["need"].get<int>(), 45) << "zip64 entries need version 4.5";
    // No extra field at all: neither zip64 sizes nor a second timestamp holding the export's time.
    EXPECT_EQ(e["extra"], "");
  }
  EXPECT_EQ(entries[0]["text"], slurp(testdata("blank.md")));
  EXPECT_EQ(entries[1]["text"], slurp(testdata("page.md")));
  EXPECT_EQ(entries[2]["text"], "# 2024-05-03 (page 1)\n\n---\n\nlater\n");
}

TEST_F(Fixture, RenderedBodiesMatchTheGoldenFiles) {
  const std::vector<std::pair<ExportFormat, std::string>> cases = {
      {ExportFormat::Markdown, "md"}, {ExportFormat::Json, "json"}, {ExportFormat::Text, "txt"}};
  for (const auto& [format, ext] : cases) {
    const fs::path out = tmp.path() / ("pages-" + ext + ".zip");
    auto n = export_pages(conn, format, "2024-05-01", "2024-05-01", out);
    ASSERT_TRUE(n) << n.error().message;
    auto entries = python_read(out);
    ASSERT_EQ(entries.size(), 2u) << ext;
    EXPECT_EQ(entries[1]["name"], "2024-05-01-p2." + ext);
    EXPECT_EQ(entries[1]["text"], slurp(testdata("page." + ext))) << ext;
    if (ext != "txt") {
      EXPECT_EQ(entries[0]["text"], slurp(testdata("blank." + ext))) << ext;
    } else {
      EXPECT_EQ(entries[0]["text"], "") << "a page without lines is an empty text file";
    }
  }
  // The JSON body is what Python's json module reads back, with null kept apart from "".
  auto parsed = nlohmann::json::parse(slurp(testdata("blank.json")));
  EXPECT_TRUE(parsed["what_shifted"].is_null());
  EXPECT_EQ(parsed["what_matters_now"], "");
}

TEST_F(Fixture, DateBoundsAreInclusiveTextComparisons) {
  using Names = std::vector<std::string>;
  struct Case {
    std::optional<std::string> from, to;
    Names want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, {"2024-05-01-p1.txt", "2024-05-01-p2.txt", "2024-05-03-p1.txt"}},
      {"2024-05-03", std::nullopt, {"2024-05-03-p1.txt"}},
      {std::nullopt, "2024-05-01", {"2024-05-01-p1.txt", "2024-05-01-p2.txt"}},
      {"2024-05-02", "2024-05-03", {"2024-05-03-p1.txt"}},
      {"", std::nullopt, {"2024-05-01-p1.txt", "2024-05-01-p2.txt", "2024-05-03-p1.txt"}},
      {std::nullopt, "", {}},
      {"2024-05-03", "2024-05-01", {}},
  };
  int i = 0;
  for (const auto& c : cases) {
    const fs::path out = tmp.path() / ("range" + std::to_string(i++) + ".zip");
    auto n = export_pages(conn, ExportFormat::Text, c.from, c.to, out);
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(*n, c.want.size());
    EXPECT_EQ(entry_names(out), c.want) << "case " << i - 1;
  }
  // The empty archive is still a zip that the tools read.
  auto listing = run("unzip -l " + shell_quoted(tmp.path() / "range5.zip"));
  EXPECT_NE(listing.out.find("zipfile is empty"), std::string::npos) << listing.out;
  EXPECT_EQ(python_read(tmp.path() / "range5.zip"), nlohmann::json::array());
}

TEST_F(Fixture, DatesFromOtherDevicesCannotNameAPathOutside) {
  EXPECT_EQ(entry_name("2024-05-01", 2, ExportFormat::Markdown), "2024-05-01-p2.md");
  const std::vector<std::pair<std::string, std::string>> hostile = {
      {"../../etc/cron.d/x", "____etc_cron.d_x-p1.txt"},
      {"..\\..\\win", "____win-p1.txt"},
      {"/abs", "_abs-p1.txt"},
      {"....//", "____-p1.txt"},
  };
  for (const auto& [date, want] : hostile) {
    const std::string name = entry_name(date, 1, ExportFormat::Text);
    EXPECT_EQ(name, want) << date;
    EXPECT_EQ(name.find(".."), std::string::npos) << name;
    EXPECT_EQ(name.find_first_of("/\\"), std::string::npos) << name;
  }

  // Unpacked by the real tool, the hostile page lands inside the folder it is unpacked into.
  ASSERT_TRUE(conn.execute("INSERT INTO pages (id, date, page_number, created_at, updated_at) "
                           "VALUES ('h', '../../escaped', 1, 'x', 'x')"));
  const fs::path out = tmp.path() / "hostile.zip";
  ASSERT_TRUE(export_pages(conn, ExportFormat::Text, std::nullopt, std::nullopt, out));
  const fs::path into = tmp.path() / "a" / "b" / "unpacked";
  fs::create_directories(into);
  auto unpacked = run("unzip -o -q " + shell_quoted(out) + " -d " + shell_quoted(into));
  EXPECT_EQ(unpacked.status, 0) << unpacked.out;
  EXPECT_TRUE(fs::exists(into / "____escaped-p1.txt"));
  EXPECT_FALSE(fs::exists(tmp.path() / "a" / "escaped-p1.txt"));
  EXPECT_FALSE(fs::exists(tmp.path() / "escaped-p1.txt"));
}

// Dates that differ only in what the names replace ("/", "\", "..") still give every page its
// own entry: the archive refuses a name twice, which once failed the whole export.
TEST_F(Fixture, CollidingNamesGetANumber) {
  const std::vector<std::pair<std::string, std::string>> pages = {{"a/b", "slash"}, {"a..b", "dots"}, {"a\\b", "backslash"}};
  for (const auto& [date, word] : pages) {
    ASSERT_TRUE(conn.execute("INSERT INTO pages (id, date, page_number, content_json, created_at, updated_at) "
                             "VALUES (?, ?, 1, ?, 'x', 'x')",
                             {word, date, R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":")" + word +
                                                 R"("}]}]})"}));
  }
  for (const auto& [format, ext] : {std::pair{ExportFormat::Text, "txt"}, std::pair{ExportFormat::Markdown, "md"}}) {
    const fs::path out = tmp.path() / (std::string("colliding.") + ext + ".zip");
    auto n = export_pages(conn, format, "a", "b", out);
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(*n, 3u);
    auto entries = python_read(out);
    ASSERT_EQ(entries.size(), 3u) << entries;
    // Listed by date as text: "a..b" < "a/b" < "a\b".
    const std::vector<std::pair<std::string, std::string>> want = {
        {"a_b-p1", "dots"}, {"a_b-p1 (2)", "slash"}, {"a_b-p1 (3)", "backslash"}};
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(entries[i]["name"], want[i].first + "." + ext);
      EXPECT_NE(entries[i]["text"].get<std::string>().find(want[i].second), std::string::npos) << entries[i];
    }
  }
  // A name already numbered is not handed out again.
  EntryNames names;
  EXPECT_EQ(names.take("x-p1.md"), "x-p1.md");
  EXPECT_EQ(names.take("x-p1 (2).md"), "x-p1 (2).md");
  EXPECT_EQ(names.take("x-p1.md"), "x-p1 (3).md");
}

// The bytes the program holds from its allocator right now.
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

// However many pages an export writes, it holds a few pages' texts at a time: each entry's text
// is let go once the archive writer has packed it, and only a few are rendered ahead of it.
TEST_F(Fixture, AnExportHoldsOnePageAtATime) {
  constexpr int kPages = 32;
  constexpr std::size_t kPageText = 64 * 1024;
  std::string text;
  for (int i = 0; text.size() < kPageText; ++i) text += "word" + std::to_string(i) + " ";
  const std::string doc = R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":")" + text + R"("}]}]})";
  for (int i = 0; i < kPages; ++i) {
    ASSERT_TRUE(conn.execute("INSERT INTO pages (id, date, page_number, content_json, created_at, updated_at) "
                             "VALUES (?, '2030-01-01', ?, ?, 'x', 'x')",
                             {"big" + std::to_string(i), i + 1, doc}));
  }
  for (const ExportFormat format : {ExportFormat::Markdown, ExportFormat::Json, ExportFormat::Text}) {
    const fs::path out = tmp.path() / "big.zip";
    const std::size_t before = heap_in_use();
    std::size_t most = before;
    auto n = export_pages(conn, format, "2030-01-01", "2030-01-01", out,
                          [&](std::int64_t, std::int64_t) { most = std::max(most, heap_in_use()); });
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(*n, static_cast<std::uint64_t>(kPages));
    // A few pages' worth (the page read, its text, the tree its document was read into), far
    // from all of them.
    EXPECT_LT(most - before, kPages * kPageText / 3) << extension(format);
    fs::remove(out);
  }
}

TEST_F(Fixture, FailuresLeaveNothingUnderTheChosenName) {
  // A line whose text is not UTF-8 stops the export at its page, after earlier pages were packed.
  ASSERT_TRUE(conn.execute("INSERT INTO lines (id, page_id, position, text, created_at) VALUES ('bad', 'p3', 1, ?, 'x')",
                           {std::string("\xff\xfe")}));
  const fs::path out = tmp.path() / "kept.zip";
  { std::ofstream(out) << "earlier export"; }
  auto r = export_pages(conn, ExportFormat::Json, std::nullopt, std::nullopt, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Invalid UTF-8 in column text");
  EXPECT_EQ(slurp(out), "earlier export");

  // A missing folder, and the open database itself as the output.
  auto missing = export_pages(conn, ExportFormat::Text, std::nullopt, std::nullopt, tmp.path() / "no" / "x.zip");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "failed to create zip file: No such file or directory");
  const auto before = fs::file_size(tmp.path() / "lodrane.db");
  auto self = export_pages(conn, ExportFormat::Text, std::nullopt, std::nullopt, tmp.path() / "." / "lodrane.db");
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().message, "failed to create zip file: the chosen file is the open database");
  EXPECT_EQ(fs::file_size(tmp.path() / "lodrane.db"), before);

  // No temporary file is left in the folder after any of these.
  for (const auto& e : fs::directory_iterator(tmp.path())) {
    EXPECT_NE(e.path().extension(), ".part") << e.path();
  }

  // A page removed between the listing and its loading: the no-row text after the page's id.
  auto gone = load_export_page(conn, "nope");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "failed to load page nope: Query returned no rows");
}

// Entries written of the pages listed: from 0, in order, the total only once the archive is in
// place; an export that fails never reports it.
TEST_F(Fixture, ProgressRunsInOrderToTheTotalOnlyOnSuccess) {
  for (int i = 0; i < 150; ++i)
    ASSERT_TRUE(conn.execute("INSERT INTO pages (id, date, page_number, content_json, created_at, updated_at) "
                             "VALUES (?, '2023-01-01', ?, '{}', 't', 't')",
                             {"extra-" + std::to_string(i), static_cast<std::int64_t>(i + 1)}));
  const auto listed = *conn.query_row("SELECT count(*) FROM pages", {}, [](const db::Row& r) { return r.integer(0); });
  std::vector<std::pair<std::int64_t, std::int64_t>> seen;
  const fs::path out = tmp.path() / "all.zip";
  auto record = [&](std::int64_t done, std::int64_t total) {
    if (done == total) {
      EXPECT_TRUE(fs::exists(out)) << "the total came before the archive was in place";
    }
    seen.emplace_back(done, total);
  };
  auto n = export_pages(conn, ExportFormat::Markdown, std::nullopt, std::nullopt, out, record);
  ASSERT_TRUE(n) << n.error().message;
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen.front(), std::make_pair(std::int64_t{0}, listed));
  EXPECT_EQ(seen.back(), std::make_pair(listed, listed));
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_GT(seen[i].first, seen[i - 1].first);
    EXPECT_EQ(seen[i].second, listed);
  }

  seen.clear();
  ASSERT_FALSE(export_pages(conn, ExportFormat::Text, std::nullopt, std::nullopt, tmp.path() / "no" / "x.zip", record));
  for (const auto& [done, total] : seen) EXPECT_LT(done, total);
}

// Words from a fixed generator: text that deflates about as writing does, the same every run.
std::string generated_words(std::uint64_t seed, std::size_t bytes) {
  static const char* w[] = {"morning", "river", "kept", "the", "light", "slowly", "paper", "and", "walked", "quiet",
                            "\xc3\x85sa", "*bold*", "~~", "# not", "[link]", "--", "\\\\", "\"", "\t", "\n"};
  std::string out;
  while (out.size() < bytes) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    out += w[(seed >> 33) % 20];
    out += (seed >> 20) % 7 == 0 ? std::to_string(seed % 100000) : " ";
  }
  return out;
}

// The archive a plain libzip loop makes of the export's texts: one buffer per entry, in the
// export's order and names, deflated at libzip's default level, dated as the export dates them.
void write_with_plain_libzip_loop(const db::Connection& conn, ExportFormat format, const fs::path& out) {
  auto listed = conn.query_map("SELECT id, date, page_number FROM pages ORDER BY date, page_number", {},
                               [](const db::Row& r) -> Result<std::vector<std::string>> {
                                 return std::vector<std::string>{*r.text(0), *r.text(1), std::to_string(*r.integer(2))};
                               });
  ASSERT_TRUE(listed) << listed.error().message;
  std::vector<std::string> texts;
  for (const auto& page : *listed) {
    auto text = format == ExportFormat::Markdown ? render_markdown(conn, page[0])
                : format == ExportFormat::Json   ? render_json(conn, page[0])
                                                 : render_text(conn, page[0]);
    ASSERT_TRUE(text) << text.error().message;
    texts.push_back(std::move(*text));
  }
  int err = 0;
  zip_t* za = zip_open(out.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr);
  EntryNames names;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto& page = (*listed)[i];
    const std::string name = names.take(entry_name(page[1], std::stoll(page[2]), format));
    zip_source_t* src = zip_source_buffer(za, texts[i].data(), texts[i].size(), 0);
    const zip_int64_t at = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(at, 0) << name;
    ASSERT_EQ(zip_set_file_compression(za, static_cast<zip_uint64_t>(at), ZIP_CM_DEFLATE, 0), 0);
    ASSERT_EQ(zip_file_set_dostime(za, static_cast<zip_uint64_t>(at), 0, 0x21, 0), 0);
  }
  ASSERT_EQ(zip_close(za), 0) << zip_error_strerror(zip_get_error(za));
}

// Rendering ahead of the writer changes no byte: the archive is the one a plain libzip loop writes
// from the same texts, for every format, with a page larger than the deflate window, empty texts
// (stored, not deflated), colliding names and more pages than are ever rendered ahead; and the
// unzip tool tests every entry's CRC.
TEST_F(Fixture, ArchiveIsTheOneAPlainLibzipLoopWrites) {
  const std::string insert_page =
      "INSERT INTO pages (id, date, page_number, what_matters_now, content_json, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, 't', 't')";
  auto doc_of = [](const std::string& text) {
    return nlohmann::json{{"type", "doc"},
                          {"content", {{{"type", "paragraph"}, {"content", {{{"type", "text"}, {"text", text}}}}}}}}
        .dump();
  };
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(conn.execute(insert_page, {"many" + std::to_string(i), "2025-02-01", i + 1,
                                           generated_words(i, 20), doc_of(generated_words(100 + i, 200 * (i % 7)))}));
    ASSERT_TRUE(conn.execute("INSERT INTO lines (id, page_id, position, text, state, created_at) VALUES (?, ?, 0, ?, 'open', 't')",
                             {"line" + std::to_string(i), "many" + std::to_string(i), generated_words(200 + i, 60)}));
  }
  ASSERT_TRUE(conn.execute(insert_page, {"large", "2025-01-01", 1, nullptr, doc_of(generated_words(7, 300 * 1024))}));
  ASSERT_TRUE(conn.execute(insert_page, {"empty", "2025-01-02", 1, nullptr, nullptr}));
  ASSERT_TRUE(conn.execute(insert_page, {"twin", "2025/01/02", 1, nullptr, doc_of("twin")}));
  ASSERT_TRUE(conn.execute(insert_page, {"twin2", "2025\\01\\02", 1, nullptr, doc_of("twin two")}));

  for (const auto& [format, ext] : {std::pair{ExportFormat::Markdown, "md"}, std::pair{ExportFormat::Json, "json"},
                                    std::pair{ExportFormat::Text, "txt"}}) {
    const fs::path ours = tmp.path() / (std::string("ours.") + ext + ".zip");
    const fs::path theirs = tmp.path() / (std::string("libzip.") + ext + ".zip");
    auto n = export_pages(conn, format, std::nullopt, std::nullopt, ours);
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(*n, 47u);
    write_with_plain_libzip_loop(conn, format, theirs);
    const std::string got = slurp(ours), want = slurp(theirs);
    EXPECT_EQ(got.size(), want.size()) << ext;
    EXPECT_TRUE(got == want) << ext << ": first difference at byte "
                             << std::distance(got.begin(), std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first);
    auto tested = run("unzip -t " + shell_quoted(ours));
    EXPECT_EQ(tested.status, 0) << tested.out;
    EXPECT_NE(tested.out.find("No errors detected"), std::string::npos) << tested.out;
  }
}

// A page that fails to render while pages after it are waiting to be written: the export ends
// with that page's own text, the first failing page's when two fail, wherever it lies.
TEST_F(Fixture, APageFailingAmongManyEndsTheExportWithItsText) {
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(conn.execute("INSERT INTO pages (id, date, page_number, content_json, created_at, updated_at) "
                             "VALUES (?, '2026-03-01', ?, ?, 't', 't')",
                             {"f" + std::to_string(i), i + 1, R"({"type":"doc","content":[]})"}));
  }
  struct Case {
    std::vector<std::string> broken;  // pages given a line that is not UTF-8
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"f0"}, "Invalid UTF-8 in column text"},
      {{"f30", "f31"}, "Invalid UTF-8 in column text"},
      {{"f59"}, "Invalid UTF-8 in column text"},
  };
  for (const auto& c : cases) {
    for (const auto& id : c.broken) {
      ASSERT_TRUE(conn.execute("INSERT INTO lines (id, page_id, position, text, created_at) VALUES (?, ?, 0, ?, 'x')",
                               {"bad-" + id, id, std::string("\xff")}));
    }
    const fs::path out = tmp.path() / "failing.zip";
    std::vector<std::int64_t> done;
    auto r = export_pages(conn, ExportFormat::Markdown, "2026-03-01", "2026-03-01", out,
                          [&](std::int64_t d, std::int64_t) { done.push_back(d); });
    ASSERT_FALSE(r) << c.broken.front();
    EXPECT_EQ(r.error().message, c.want);
    EXPECT_FALSE(fs::exists(out));
    EXPECT_LT(done.back(), 60) << "a failed export never reports its total";
    for (const auto& id : c.broken) ASSERT_TRUE(conn.execute("DELETE FROM lines WHERE id = ?", {"bad-" + id}));
  }
  for (const auto& e : fs::directory_iterator(tmp.path())) EXPECT_NE(e.path().extension(), ".part") << e.path();
}

// Rendering ahead: every page rendered on the one worker, in order, once, and only as far ahead
// of the taking as the limits allow; each text taken for its page.
TEST(RenderAheadTest, RendersOnTheWorkerInOrderWithinTheLimits) {
  std::mutex mu;
  std::vector<std::size_t> rendered;
  std::vector<std::thread::id> renderers;
  std::atomic<std::size_t> taken = 0, furthest = 0;
  auto note = [&](std::size_t i) {
    std::lock_guard lock(mu);
    rendered.push_back(i);
    if (renderers.empty() || renderers.back() != std::this_thread::get_id()) renderers.push_back(std::this_thread::get_id());
    furthest = std::max<std::size_t>(furthest, i - taken);
  };
  auto ahead = std::make_unique<RenderAhead>(
      30,
      [&](std::size_t i) -> Result<std::string> {
        note(i);
        return "page " + std::to_string(i);
      },
      RenderAhead::Limits{4, 1 << 20});
  for (std::size_t i = 0; i < 30; ++i) {
    EXPECT_EQ(ahead->take(i).value_or("failed"), "page " + std::to_string(i));
    taken = i + 1;
  }
  EXPECT_FALSE(ahead->take(30)) << "past the last page";
  ahead.reset();
  std::vector<std::size_t> in_order(30);
  for (std::size_t i = 0; i < 30; ++i) in_order[i] = i;
  EXPECT_EQ(rendered, in_order);
  ASSERT_EQ(renderers.size(), 1u);
  EXPECT_NE(renderers[0], std::this_thread::get_id());
  // Four waiting at most, and the one being taken (counted here only once take() returned).
  EXPECT_LE(furthest, 4u);

  // The byte limit: with texts of 10 KB and room for 16 KB waiting, one text waiting at most
  // when the next is rendered.
  taken = 0;
  furthest = 0;
  rendered.clear();
  ahead = std::make_unique<RenderAhead>(
      20,
      [&](std::size_t i) -> Result<std::string> {
        note(i);
        return std::string(10 * 1024, 'x');
      },
      RenderAhead::Limits{16, 16 * 1024});
  for (std::size_t i = 0; i < 20; ++i) {
    ASSERT_TRUE(ahead->take(i));
    taken = i + 1;
  }
  ahead.reset();
  EXPECT_LE(furthest, 2u);

  // Nothing to render: no page to take.
  RenderAhead none(0, [](std::size_t) -> Result<std::string> { return std::string(); });
  EXPECT_FALSE(none.take(0));
}

// A rendering that fails, or throws, is its own page's error; the pages before it are whole and
// nothing after it is rendered. Pages are taken once each, in order, and a RenderAhead dropped with
// pages still ahead stops cleanly.
TEST(RenderAheadTest, AFailureIsItsPagesErrorAndTheLast) {
  for (const bool throws : {false, true}) {
    std::mutex mu;
    std::vector<std::size_t> rendered;
    auto ahead = std::make_unique<RenderAhead>(10, [&](std::size_t i) -> Result<std::string> {
      {
        std::lock_guard lock(mu);
        rendered.push_back(i);
      }
      if (i == 3 && throws) throw std::runtime_error("page 3 threw");
      if (i == 3) return fail("page 3 failed");
      return std::to_string(i);
    });
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(ahead->take(i).value_or("failed"), std::to_string(i));
    auto third = ahead->take(3);
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().message, throws ? "page 3 threw" : "page 3 failed");
    EXPECT_FALSE(ahead->take(4));
    ahead.reset();
    EXPECT_EQ(rendered, (std::vector<std::size_t>{0, 1, 2, 3}));
  }

  auto ahead = std::make_unique<RenderAhead>(100, [](std::size_t i) -> Result<std::string> { return std::to_string(i); });
  EXPECT_FALSE(ahead->take(1));
  ASSERT_TRUE(ahead->take(0));
  EXPECT_FALSE(ahead->take(0));
  ahead.reset();
}

TEST(ExportStandInTest, LockedStandInIsRefused) {
  auto mem = db::Connection::open("", db::OpenMode::Memory);
  ASSERT_TRUE(mem);
  test_fixtures::TempDir tmp("velbrin_export_standin");
  auto r = export_pages(*mem, ExportFormat::Markdown, std::nullopt, std::nullopt, tmp.path() / "x.zip");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "unlock the app first");
  EXPECT_FALSE(fs::exists(tmp.path() / "x.zip"));
}

}  // namespace
}  // namespace velbrin::export_
