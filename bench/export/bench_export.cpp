// What the export paths cost beyond the bare work they are built on, each pair alternated on the
// same input and compared by their medians:
//   - 10,000 pages exported to a zip (the database reads, the rendering of each page's notes,
//     lines and document, the staged file and its rename) against a plain libzip loop writing the
//     same texts with the same settings; target ratio <= 1.5;
//   - the backup of a 200 MB encrypted database (VACUUM INTO beside the destination, flush,
//     rename) against ATTACH ... KEY + sqlcipher_export of the same file; target <= 1.2;
//   - adding a 20 MB attachment and uploading it to a loopback velbrin_relay (hash, blob write,
//     row; read back, check, seal, object key, PUT, reference operation) against a bare SHA-256 and
//     seal of the same bytes; target <= 2.
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "attachments/backfill/objects.h"
#include "bench/fixture/figure.h"
#include "bench/fixture/lived_in.h"
#include "attachments/records/insert.h"
#include "crypto/keyed_open.h"
#include "db/handle.h"
#include "db/open.h"
#include "export/backup.h"
#include "export/pages.h"
#include "logging/log.h"
#include "op_log/hlc.h"
#include "sync/envelope.h"
#include "sync/keys.h"
#include "sync/primitives/bip39.h"
#include "sync/primitives/hash.h"
#include "sync/primitives/random.h"
#include "sync/wire/enroll.h"
#include "relay/tests/relay_process.h"

namespace fs = std::filesystem;
using namespace velbrin;
using Clock = std::chrono::steady_clock;
using relay::testing::RelayProcess;

namespace {

// The page export run must report exactly this count. The label passed to verdict spells out
// 10,000 as text, so change both together.
constexpr int kPages = 10'000;
// Counts document text, not file size. At 16 KiB a row the fill loop writes 209,715,200 / 16,384 =
// 12,800 pages.
constexpr std::int64_t kBackupBytes = 200ll * 1024 * 1024;
constexpr std::size_t kAttachmentBytes = 20u * 1024 * 1024;
constexpr int kRounds = 5;
// Both sides of the backup comparison use this one passphrase, for the source file and for the
// baseline's attached copy.
const std::string kKey = "correct horse battery staple";

// Leaves through std::exit, so the locals of the callers are not destroyed and the scratch folder
// is not removed by the end of main.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_export: %s\n", what.c_str());
  std::exit(1);
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Takes a copy, so sorting leaves the caller's rounds in the order they ran, which rounds_text
// relies on. The input must not be empty. Five values give the one at index 2 and three the one at
// index 1; an even count would give the upper of the middle two.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// "12, 15, 11": each round's time in milliseconds, in the order they ran.
std::string rounds_text(const std::vector<double>& v) {
  std::string out;
  // Adding 0.5 before the cast rounds to the nearest millisecond: 11.6 prints as 12 and 11.4 as
  // 11.
  for (double x : v) out += (out.empty() ? "" : ", ") + std::to_string(static_cast<long long>(x + 0.5));
  return out;
}

// The ratio is our time over the baseline's, so smaller is better: 300 ms against 200 ms gives
// 1.5, which just meets a target of 1.5.
void verdict(const char* what, const char* ours, const char* base, double o, double b, double target) {
  std::printf("%s: %s %.0f ms, baseline %s %.0f ms\n", what, ours, o, base, b);
  bench::figure(std::string(what) + " ratio to " + base, o / b, bench::Want::at_most, target);
}

std::string words(std::mt19937_64& rng, int n) {
  static const char* w[] = {"morning", "river", "kept", "the", "light", "slowly", "paper", "and", "walked", "quiet"};
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += w[rng() % 10];
  }
  return out;
}

// --- page export -----------------------------------------------------------------------------

// A page as the editor writes it: a heading, paragraphs with a bold and an italic word and a
// link, and a task list, every block with its id.
std::string page_document(std::mt19937_64& rng) {
  using J = nlohmann::ordered_json;
  // Restarts at 0 for each page. A page makes nine nodes through the lambda below, so the counter
  // stays a single digit, and as the last character of the id it keeps the nine ids distinct
  // whatever the random part is.
  int block = 0;
  auto node = [&](const char* type, J attrs, J content) {
    attrs["blockId"] = "b" + std::to_string(rng() % 1000000000) + std::to_string(block++);
    J n;
    n["type"] = type;
    n["attrs"] = std::move(attrs);
    n["content"] = std::move(content);
    return n;
  };
  // The ordered JSON type keeps keys in the order they are set, so the order of these assignments
  // is the order in the stored text.
  auto text = [](std::string t, const char* mark = nullptr) {
    J n;
    n["type"] = "text";
    if (mark) n["marks"] = J::array({J{{"type", mark}}});
    n["text"] = std::move(t);
    return n;
  };
  J content = J::array();
  content.push_back(node("heading", J{{"level", 2}}, J::array({text(words(rng, 4))})));
  for (int p = 0; p < 4; ++p) {
    J link = text(words(rng, 2));
    // The link needs attributes on its mark, which the text lambda cannot give, so the mark is set
    // here on an unmarked run.
    link["marks"] = J::array({J{{"type", "link"}, {"attrs", J{{"href", "https://example.org/" + words(rng, 1)}, {"target", "_blank"},
                                                                  {"rel", "noopener noreferrer nofollow"}, {"class", nullptr}, {"title", nullptr}}}}});
    // The spaces at the edges of the runs keep words apart where the marks change. The link is
    // moved in last because it is not used again in this pass.
    content.push_back(node("paragraph", J::object(),
                           J::array({text(words(rng, 18) + " "), text(words(rng, 2), "bold"), text(" " + words(rng, 12) + " "),
                                     text(words(rng, 1), "italic"), text(" " + words(rng, 6) + ", see "), std::move(link)})));
  }
  J items = J::array();
  for (int i = 0; i < 3; ++i) {
    J item;
    item["type"] = "listItem";
    // Built by hand because node would add a blockId to the item itself; here the paragraph inside
    // carries the id. Only the first of the three tasks is checked.
    item["attrs"] = J{{"marker", "task"}, {"checked", i == 0}, {"blockTitle", nullptr}, {"pinId", nullptr}};
    item["content"] = J::array({node("paragraph", J::object(), J::array({text(words(rng, 5))}))});
    items.push_back(std::move(item));
  }
  content.push_back(node("list", J{{"blockTitle", nullptr}, {"pinId", nullptr}}, std::move(items)));
  // The closing empty paragraph has no content key at all. The node lambda would write one, so
  // this block is assembled directly.
  content.push_back(J{{"type", "paragraph"}, {"attrs", J{{"blockId", "end" + std::to_string(rng() % 100000)}}}});
  return J{{"type", "doc"}, {"content", std::move(content)}}.dump();
}

void fill_pages(const db::Connection& conn) {
  // A fixed seed gives the same pages on each run. The draws sit in braced lists, which C++
  // evaluates left to right, so the order in which the generator is used is fixed too.
  std::mt19937_64 rng(7);
  // A single transaction covers 10,000 pages and their 120,000 lines; committing row by row would
  // make the set-up far slower.
  if (auto b = conn.execute_batch("BEGIN;"); !b) die(b.error().message);
  static const char* states[] = {"settled", "open", "struck"};
  for (int i = 0; i < kPages; ++i) {
    std::string id = "page-" + std::to_string(i);
    char date[16];
    // Months stop at day 28, so a year holds 12 * 28 = 336 pages and each date is valid and used
    // once, which lets page_number stay 1. Page 28 falls on 2000-02-01, page 335 on 2000-12-28,
    // page 336 on 2001-01-01 and the last, 9,999, on 2029-10-04.
    std::snprintf(date, sizeof date, "%04d-%02d-%02d", 2000 + i / 336, 1 + (i / 28) % 12, 1 + i % 28);
    auto r = conn.execute(
        "INSERT INTO pages (id, date, page_number, what_matters_now, content_json, created_at, updated_at) "
        "VALUES (?, ?, 1, ?, ?, 't', 't')",
        {id, std::string(date), words(rng, 8), page_document(rng)});
    if (!r) die(r.error().message);
    for (int l = 0; l < 12; ++l) {
      auto q = conn.execute("INSERT INTO lines (id, page_id, position, text, state, created_at) VALUES (?, ?, ?, ?, ?, 't')",
                            {id + "-" + std::to_string(l), id, static_cast<std::int64_t>(l), words(rng, 14),
                             std::string(states[rng() % 3])});
      if (!q) die(q.error().message);
    }
  }
  if (auto c = conn.execute_batch("COMMIT;"); !c) die(c.error().message);
}

// Owns its text. plain_zip hands libzip pointers into these strings, so the entries must stay
// alive and unchanged until the archive is closed.
struct Entry {
  std::string name;
  std::string text;
};

// The texts the export writes, read back from its own archive.
std::vector<Entry> entries_of(const fs::path& zip) {
  int err = 0;
  zip_t* za = zip_open(zip.c_str(), ZIP_RDONLY, &err);
  if (!za) die("cannot read the exported archive");
  std::vector<Entry> out;
  for (zip_int64_t i = 0, n = zip_get_num_entries(za, 0); i < n; ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    // The size in the stat is the uncompressed one, so the buffer holds the whole text and a
    // single read can fill it.
    std::string text(st.size, '\0');
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    zip_fread(f, text.data(), st.size);
    zip_fclose(f);
    // The name in the stat points into memory of the open archive, so it is copied into the entry
    // before the archive is discarded.
    out.push_back({st.name, std::move(text)});
  }
  zip_discard(za);
  return out;
}

// The baseline: texts already in memory, no database reads or rendering. The old output is removed
// before the clock starts, so each round creates its file anew and the deletion is not counted.
double plain_zip(const std::vector<Entry>& entries, const fs::path& out) {
  fs::remove(out);
  const auto t0 = Clock::now();
  int err = 0;
  zip_t* za = zip_open(out.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) die("zip_open failed");
  for (const auto& e : entries) {
    // The last argument, 0, tells libzip not to free the buffer. It does not copy it either, and
    // reads it only when the archive is closed.
    zip_source_t* src = zip_source_buffer(za, e.text.data(), e.text.size(), 0);
    // Once the add succeeds the archive owns the source, so nothing here frees it.
    zip_int64_t at = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (at < 0) die("zip_file_add failed");
    zip_set_file_compression(za, static_cast<zip_uint64_t>(at), ZIP_CM_DEFLATE, 0);
    // Gives each entry the same fixed stamp in place of the current time.
    zip_file_set_dostime(za, static_cast<zip_uint64_t>(at), 0, 0x21, 0);
  }
  // libzip compresses and writes the file here, not when entries are added, so the close has to
  // fall inside the timed span.
  if (zip_close(za) != 0) die("zip_close failed");
  return ms_since(t0);
}

void bench_page_export(const fs::path& dir) {
  const fs::path file = dir / "pages.db";
  auto conn = crypto::open_plain(file);
  if (!conn) die(conn.error().message);
  if (auto m = db::run_migrations(*conn); !m) die(m.error().message);
  fill_pages(*conn);
  const fs::path ours_out = dir / "pages.zip", bare_out = dir / "plain.zip";
  // One timed export over the connection shared by all rounds. A run that succeeds with a count
  // other than kPages ends the program, since its time would not be comparable.
  auto once = [&] {
    fs::remove(ours_out);
    const auto t0 = Clock::now();
    auto n = export_::export_pages(*conn, export_::ExportFormat::Markdown, std::nullopt, std::nullopt, ours_out);
    if (!n || *n != kPages) die(n ? "short export" : n.error().message);
    return ms_since(t0);
  };
  // Untimed for the result: this first export warms our side and also produces the archive the
  // baseline's texts are read from. The plain_zip call below warms the other side in the same way.
  once();
  const auto entries = entries_of(ours_out);
  plain_zip(entries, bare_out);
  std::vector<double> ours, bare;
  // Taking turns spreads any drift of the machine over both sides.
  for (int i = 0; i < kRounds; ++i) {
    ours.push_back(once());
    bare.push_back(plain_zip(entries, bare_out));
  }
  verdict("page export of 10,000 pages", "export_pages", "libzip loop", median(ours), median(bare), 1.5);
}

// --- backup ----------------------------------------------------------------------------------

void bench_backup(const fs::path& dir) {
  const fs::path file = dir / db::kDatabaseFileName;
  {
    // The writing connection lives in its own block, so it is closed before the file is measured
    // and opened again for the timing.
    auto conn = crypto::open_keyed(file, kKey);
    if (!conn) die(conn.error().message);
    if (auto m = db::run_migrations(*conn); !m) die(m.error().message);
    if (auto w = conn->execute_batch("BEGIN;"); !w) die(w.error().message);
    std::mt19937_64 rng(42);
    std::string doc(16 * 1024, 'x');
    for (std::int64_t i = 0, written = 0; written < kBackupBytes; ++i, written += static_cast<std::int64_t>(doc.size())) {
      // The whole document is redrawn for each row, so no two pages carry the same filler.
      for (auto& c : doc) c = static_cast<char>('a' + rng() % 26);
      auto r = conn->execute(
          "INSERT INTO pages (id, date, page_number, content_json, created_at, updated_at) VALUES (?, ?, 1, ?, 't', 't')",
          {"page-" + std::to_string(i), "day-" + std::to_string(i), doc});
      if (!r) die(r.error().message);
    }
    if (auto c = conn->execute_batch("COMMIT;"); !c) die(c.error().message);
  }
  std::printf("backup: encrypted file of %.1f MB\n", static_cast<double>(fs::file_size(file)) / (1024.0 * 1024.0));
  // One keyed connection serves all rounds of the backup side, so opening it falls outside the
  // timing.
  auto conn = crypto::open_keyed(file, kKey);
  if (!conn) die(conn.error().message);
  const fs::path ours_out = dir / "backup.db", bare_out = dir / "export.db";
  auto ours_once = [&] {
    fs::remove(ours_out);
    const auto t0 = Clock::now();
    if (auto b = export_::backup_database(*conn, ours_out); !b) die(b.error().message);
    return ms_since(t0);
  };
  auto bare_once = [&] {
    fs::remove(bare_out);
    const auto t0 = Clock::now();
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) die("bare open failed");
    // The key has to be set before anything reads the database. SQLCipher does not check it here;
    // a wrong key only shows as an error at the first real access, which the later steps catch.
    sqlite3_key(db, kKey.data(), static_cast<int>(kKey.size()));
    sqlite3_stmt* st = nullptr;
    // Binding the path and the passphrase avoids quoting them inside the SQL text.
    sqlite3_prepare_v2(db, "ATTACH DATABASE ?1 AS copy KEY ?2;", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, bare_out.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, kKey.data(), static_cast<int>(kKey.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(st) != SQLITE_DONE) die(sqlite3_errmsg(db));
    sqlite3_finalize(st);
    // sqlcipher_export copies the schema and rows of the main database into the attached one, and
    // the detach closes the copy while the clock still runs.
    if (sqlite3_exec(db, "SELECT sqlcipher_export('copy'); DETACH DATABASE copy;", nullptr, nullptr, nullptr) !=
        SQLITE_OK)
      die(sqlite3_errmsg(db));
    sqlite3_close_v2(db);
    return ms_since(t0);
  };
  bare_once();  // warm the page cache
  std::vector<double> ours, bare;
  // Three rounds here instead of kRounds, so the median is the middle one of three.
  for (int i = 0; i < 3; ++i) {
    ours.push_back(ours_once());
    bare.push_back(bare_once());
  }
  verdict("backup of 200 MB", "backup_database", "sqlcipher_export", median(ours), median(bare), 1.2);
}

// --- attachment add + upload -----------------------------------------------------------------

void bench_attachment(const fs::path& dir) {
  RelayProcess relay({"--rate-unsigned", "0"});
  if (relay.url().empty()) die("relay did not start");
  const std::string url = relay.url();

  // Fixed entropy, so the benchmark uses the same mnemonic on each run.
  std::uint8_t e[32] = {9, 9, 9};
  auto user = sync::keys::derive_user_keys(*sync::primitives::Mnemonic::from_entropy(e));
  auto device = sync::keys::generate_device_identity();
  auto account = sync::wire::enroll::init_account(url, user, device, "bench");
  if (!account) die("account: " + sync::wire::enroll::display_enroll_error(account.error()));

  auto conn = crypto::open_plain(dir / "attach.db");
  if (!conn) die(conn.error().message);
  if (auto m = db::run_migrations(*conn); !m) die(m.error().message);
  // The handle takes over the connection; from here on it is reached only through the lock, and
  // conn must not be used again.
  db::DbHandle handle(std::move(*conn));
  // The guard is a temporary that ends with this statement, so the lock is free again before the
  // first round needs the handle.
  auto engine = hlc::load(handle.lock()->conn());
  if (!engine) die(engine.error().message);
  const fs::path blobs = dir / "data";
  fs::create_directories(blobs);

  std::vector<std::uint8_t> bytes(kAttachmentBytes);
  sync::primitives::Key32 content_key;
  sync::primitives::random_bytes(content_key.span());
  std::vector<double> adds, uploads;  // the two halves of each timed round
  auto ours_once = [&] {
    // Changing 64 of the 20 MiB is enough to change the hash of the whole, and it happens before
    // the clock starts.
    sync::primitives::random_bytes(std::span(bytes).first(64));  // new content each round
    const auto t0 = Clock::now();
    auto row = attachments::insert_attachment(attachments::DataDir(blobs), handle, bytes, "film.bin", std::nullopt, true);
    if (!row) die(row.error().message);
    {
      // The block ends the guard's life before upload_objects is given the same handle. Its time
      // falls in the add half, because t1 is read afterwards.
      auto g = handle.lock();
      (void)g->conn().execute("UPDATE attachments SET upload_retry_at_ms = 0 WHERE blob_hash = ?", {row->blob_hash});
    }
    const auto t1 = Clock::now();
    auto n = attachments::backfill::upload_objects(handle, blobs, url, account->user_id, device, user, **engine);
    // Each round adds one new attachment, so exactly one upload is expected; any other count ends
    // the program.
    if (!n || *n != 1) die(n ? "nothing uploaded" : n.error().message);
    adds.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    uploads.push_back(ms_since(t1));
    return ms_since(t0);
  };
  // Hashes and seals the buffer as the preceding round of our side left it, so both work on the
  // same bytes.
  auto bare_once = [&] {
    const auto t0 = Clock::now();
    auto digest = sync::primitives::sha256_hex(bytes);
    std::uint8_t id[sync::envelope::kIdSize];
    sync::primitives::random_bytes(id);
    auto sealed = sync::envelope::encrypt_op(content_key.span(), id, bytes);
    // Checks the results and also uses them, so the compiler cannot drop the work being timed.
    if (digest.empty() || sealed.size() < bytes.size()) die("bare seal failed");
    return ms_since(t0);
  };
  ours_once();
  bare_once();
  // ours_once records its two halves itself, so the warm-up's entries are dropped here; otherwise
  // the medians would cover six rounds instead of five.
  adds.clear();
  uploads.clear();
  std::vector<double> ours, bare;
  for (int i = 0; i < kRounds; ++i) {
    ours.push_back(ours_once());
    bare.push_back(bare_once());
  }
  relay.stop();
  // The add and upload medians are taken separately and may come from different rounds, so they
  // need not sum to the median of the whole.
  std::printf("attachment add + upload of 20 MB: rounds %s ms, baseline rounds %s ms; medians: add %.0f ms, upload %.0f ms\n",
              rounds_text(ours).c_str(), rounds_text(bare).c_str(), median(adds), median(uploads));
  verdict("attachment add + upload of 20 MB", "insert_attachment + upload_objects", "SHA-256 + seal", median(ours), median(bare), 2.0);
}

}  // namespace

// bench_export [pages] [backup] [attachment]: the parts named, or all three.
int main(int argc, char** argv) {
  logging::set_stdout_enabled(false);
  // Without arguments each part runs. An argument that matches no part is not reported: given only
  // such names, the program measures nothing.
  auto wanted = [&](std::string_view part) {
    if (argc < 2) return true;
    for (int i = 1; i < argc; ++i)
      if (part == argv[i]) return true;
    return false;
  };
  const fs::path dir = bench::scratch_folder("export");
  fs::create_directories(dir / "pages");
  fs::create_directories(dir / "backup");
  fs::create_directories(dir / "attach");
  if (wanted("pages")) bench_page_export(dir / "pages");
  if (wanted("backup")) bench_backup(dir / "backup");
  if (wanted("attachment")) bench_attachment(dir / "attach");
  std::error_code ec;
  // The overload with an error code does not throw, so a failed clean-up cannot spoil a finished
  // run.
  fs::remove_all(dir, ec);
  return 0;
}
