// The data folder the trail folder export is timed on, written by the program's own schema, row
// and attachment writers into the folder named on the command line (the program's data folder,
// XDG_DATA_HOME/app.velbrin.Velbrin):
//
//   trail_export_fixture "$XDG_DATA_HOME/app.velbrin.Velbrin"
//
// 5,000 pages over the last three years, two thirds of them on 50 trails (ten nested under
// others, two continuous), each a few paragraphs; 500 distinct PNG images of about 30 KB, each
// shown on one page; the search index current and onboarding done, so a launch goes straight to
// today's page. Prints the number of pages and of images.
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "attachments/records/insert.h"
#include "bench/fixture/lived_in.h"
#include "db/handle.h"
#include "logging/log.h"

namespace fs = std::filesystem;
using namespace velbrin;

namespace {

constexpr int kPages = 5000;
// kPages must be a multiple of this and no smaller: the page loop divides by kPages / kImages,
// here 10, and uses i / 10 as the image index, which runs from 0 to 499.
constexpr int kImages = 500;
constexpr int kTrails = 50;
constexpr int kSide = 100;  // pixels; stored uncompressed, about 30 KB a file

// Most significant byte first, as PNG stores its integers: 0x01020304 becomes 01 02 03 04. The
// shift is signed so that the loop can end below zero.
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

// The length field counts the body alone, while the CRC covers the four letters of the kind and
// the body. That is why start is taken after the length is written. An empty body, as in IEND, is
// valid.
void chunk(std::vector<std::uint8_t>& out, const char* kind, const std::vector<std::uint8_t>& body) {
  put32(out, static_cast<std::uint32_t>(body.size()));
  const std::size_t start = out.size();
  out.insert(out.end(), kind, kind + 4);
  out.insert(out.end(), body.begin(), body.end());
  put32(out, static_cast<std::uint32_t>(crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
}

// An RGB PNG of noise, different for every seed.
std::vector<std::uint8_t> png(std::mt19937& rng) {
  std::vector<std::uint8_t> raw;
  for (int y = 0; y < kSide; ++y) {
    // Each PNG row begins with a filter byte; 0 means the row is stored unfiltered. The raw data
    // is therefore 100 * (1 + 300) = 30,100 bytes.
    raw.push_back(0);
    for (int x = 0; x < kSide * 3; ++x) raw.push_back(static_cast<std::uint8_t>(rng()));
  }
  std::vector<std::uint8_t> z(compressBound(static_cast<uLong>(raw.size())));
  // Goes in as the room available and comes back as the bytes written, to which the buffer is then
  // cut. Level 0 stores without compressing, which keeps the file near 30 KB.
  uLongf zlen = static_cast<uLongf>(z.size());
  if (compress2(z.data(), &zlen, raw.data(), static_cast<uLong>(raw.size()), 0) != Z_OK) bench::die("compress failed");
  z.resize(zlen);
  std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<std::uint8_t> ihdr;
  put32(ihdr, kSide);
  put32(ihdr, kSide);
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  chunk(out, "IHDR", ihdr);
  chunk(out, "IDAT", z);
  chunk(out, "IEND", {});
  return out;
}

std::string trail_id(int t) { return fmt::format("00000000-0000-4000-a000-{:012}", t); }

}  // namespace

int main(int argc, char** argv) {
  logging::set_stdout_enabled(false);
  if (argc != 2) bench::die("usage: trail_export_fixture DATA_FOLDER");
  const fs::path data = argv[1];
  fs::create_directories(data);
  auto conn = db::Connection::open((data / "lodrane.db").string(), db::OpenMode::ReadWriteCreate);
  if (!conn) bench::die(conn.error().message);
  bench::exec(*conn, "PRAGMA journal_mode=WAL");
  if (auto m = db::run_migrations(*conn); !m) bench::die(m.error().message);
  db::DbHandle handle(std::move(*conn));

  // The images first: their rows give the documents their attributes.
  std::mt19937 rng(32);
  std::vector<attachments::AttachmentRow> images;
  for (int i = 0; i < kImages; ++i) {
    const auto bytes = png(rng);
    // Names repeat every 40 images while the contents differ: images 0, 40 and 80 are all "photo
    // 0.png".
    auto row = attachments::insert_attachment(attachments::DataDir(data), handle, bytes, fmt::format("photo {}.png", i % 40),
                                              std::string("image/png"), false);
    if (!row) bench::die(row.error().message);
    images.push_back(std::move(*row));
  }

  // Taken only now, because insert_attachment above is given the same handle. The guard is held
  // until main returns.
  auto g = handle.lock();
  const db::Connection& c = g->conn();
  const auto vocab = bench::vocabulary(3000);
  bench::exec(c, "BEGIN");
  for (int t = 0; t < kTrails; ++t) {
    // Trails 40 to 49 are nested under 0 to 9, so 43 has parent 3. Parents come earlier in the
    // loop, so their rows already exist.
    const db::Param parent = t >= 40 ? db::Param(trail_id(t - 40)) : db::Param(nullptr);
    bench::exec(c, "INSERT INTO lineages (id, name, created_at, mode, parent_id) VALUES (?, ?, '2024-01-01T00:00:00+00:00', ?, ?)",
                {trail_id(t), fmt::format("{} {} {}", vocab[static_cast<std::size_t>(t) + 40], vocab[static_cast<std::size_t>(t) * 7 % 500], t),
                 std::string(t == 3 || t == 17 ? "continuous" : "discrete"), parent});
  }
  const std::string stamp = "2024-01-01T00:00:00+00:00";
  const int span = 3 * 365;
  std::string last_date;
  int number = 0;
  for (int i = 0; i < kPages; ++i) {
    // Spreads the pages evenly, oldest first: pages 0 to 4 fall 1,095 days back, page 5 falls
    // 1,094 back, and the last page falls on yesterday.
    const std::string date = bench::days_ago(span - static_cast<int>(static_cast<long long>(i) * span / kPages));
    // Numbers the pages within a day from 1. Comparing with the previous date alone is enough
    // because equal dates are adjacent.
    number = date == last_date ? number + 1 : 1;
    last_date = date;
    nlohmann::json doc = nlohmann::json::parse(bench::document(rng, vocab, 1500));
    if (i % (kPages / kImages) == 0) {
      const auto& img = images[static_cast<std::size_t>(i / (kPages / kImages))];
      doc["content"].push_back({{"type", "paragraph"},
                                {"content",
                                 {{{"type", "attachment"},
                                   {"attrs",
                                    {{"kind", "image"},
                                     {"blob_hash", img.blob_hash},
                                     {"filename", img.filename},
                                     {"mime_type", "image/png"},
                                     {"size_bytes", img.size_bytes},
                                     {"sync", false},
                                     {"created_at", img.created_at},
                                     {"display", "block"}}}}}}});
    }
    // The same text goes into the page row and, through page_text, into the search row, so the two
    // agree.
    const std::string text = doc.dump();
    // Every third page has no trail, which leaves 3,333 pages on trails. As 3 does not divide 50,
    // each trail still gets its share.
    const db::Param trail = i % 3 != 0 ? db::Param(trail_id(i % kTrails)) : db::Param(nullptr);
    const db::Param note = i % 2 == 0 ? db::Param(vocab[static_cast<std::size_t>(i) % 700]) : db::Param(nullptr);
    bench::exec(c,
                "INSERT INTO pages (id, date, page_number, created_at, updated_at, content_json, what_matters_now, lineage_id) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                {bench::page_id(i), date, number, stamp, stamp, text, note, trail});
    search::PageNotes notes;
    // Must follow the same condition and word as the note bound above, or the search row would
    // differ from the page.
    if (i % 2 == 0) notes.what_matters_now = vocab[static_cast<std::size_t>(i) % 700];
    if (auto r = search::insert_page_row(c, bench::page_id(i), search::page_text(text), notes); !r) bench::die(r.error().message);
  }
  bench::exec(c, "INSERT OR REPLACE INTO settings (key, value) VALUES ('onboarding_complete', 'true')");
  bench::exec(c, "INSERT OR REPLACE INTO settings (key, value) VALUES (?, 'done')", {std::string(search::kReindexSettingKey)});
  bench::exec(c, "COMMIT");
  (void)c.execute_batch("PRAGMA wal_checkpoint(TRUNCATE); PRAGMA journal_mode=DELETE;");
  std::printf("%d pages, %d images\n", kPages, kImages);
  return 0;
}
