// Every operation a device records goes up sealed and opens again, wherever it is read: each
// ciphertext the upload pass stored in op_log, under its epoch's content key (through the
// envelope code and through a derivation that keeps no state between calls); each body the relay
// serves, byte for byte the stored one; and each body a second device pulls, recorded there with
// nothing given up. The operations are recorded through the command bodies, pins above all
// (create, edit, move within and between scopes, status, delete), against a real velbrin_relay.
// Files are attached too: the object pass seals and stores them and records their references,
// sharing is switched off (a retraction, the object deleted) and on again; the second device's
// object pass fetches them, and its files must hash (sha256sum) to their names and equal the ones
// picked, its rows like the writer's.
//
// VELBRIN_SEALED_OPS=N records about N operations instead of the default (a long sweep); the
// attachments grow with the rounds.
#include <gtest/gtest.h>

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "attachments/backfill/objects.h"
#include "attachments/blob_store.h"
#include "attachments/records/commands.h"
#include "backend/tests/sync_e2e/device.h"
#include "commands/days.h"
#include "commands/navigation.h"
#include "commands/page_content.h"
#include "commands/page_delete.h"
#include "encoding/hex.h"
#include "op_log/hlc.h"
#include "relay/tests/relay_process.h"
#include "sync/config/worker_slot.h"
#include "sync/envelope.h"
#include "sync/epoch_keys.h"
#include "sync/op_auth.h"
#include "sync/primitives/hash.h"
#include "sync/primitives/labels.h"
#include "sync/primitives/uuid.h"
#include "sync/pull/pull.h"
#include "sync/upload/upload.h"
#include "sync/wire/attachment_object.h"
#include "sync/wire/error.h"
#include "sync/wire/ops.h"
#include "trails/lineage_commands.h"
#include "trails/pin_commands.h"
#include "time/time.h"
#include "trails/settings_commands.h"

namespace velbrin::sync_e2e {
namespace {

namespace fs = std::filesystem;
using relay::testing::RelayProcess;

struct TempDir {
  fs::path path = fs::temp_directory_path() / ("velbrin-sealed-" + sync::primitives::Uuid::random_v4().to_string());
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

struct Device {
  fs::path dir;  // the database file's folder: the app data folder and the blob root
  Enrolled e;
  op_log::SharedEngine engine;
  sync::config::WorkerSlot slot;  // no worker: the test runs the passes itself

  Device(fs::path folder, Enrolled en) : dir(std::move(folder)), e(std::move(en)) {
    auto g = e.db->lock();
    auto loaded = hlc::load(g->conn());
    if (!loaded) ADD_FAILURE() << loaded.error().message;
    engine = loaded ? *loaded : nullptr;
  }
  sync::config::SyncConfig cfg() {
    auto g = e.db->lock();
    return *sync::config::load(g->conn());
  }
  std::int64_t scalar(const std::string& sql) {
    auto g = e.db->lock();
    auto v = g->conn().query_row(sql, {}, [](const db::Row& r) { return r.integer(0); });
    EXPECT_TRUE(v) << sql << ": " << (v ? "" : v.error().message);
    return v ? *v : -1;
  }
};

template <typename T>
T need(Result<T> r, const char* what) {
  if (!r) ADD_FAILURE() << what << ": " << r.error().message;
  return r ? std::move(*r) : T{};
}
void need(Result<void> r, const char* what) {
  if (!r) ADD_FAILURE() << what << ": " << r.error().message;
}

std::string doc(const std::string& text) {
  return R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":")" + text + R"("}]}]})";
}

// Bytes nobody else would write: a seeded xorshift stream.
std::vector<std::uint8_t> file_bytes(std::size_t n, std::uint64_t seed) {
  std::vector<std::uint8_t> out(n);
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

// What the writer did with attachments, to hold the other device to it at the end.
struct Attached {
  fs::path sources;                                         // the files as the person picked them
  std::map<std::string, std::vector<std::uint8_t>> bytes;  // by blob hash
  std::map<std::string, fs::path> source_of;                // by blob hash, the last file added
  std::vector<std::string> shared;                          // sync on, object expected or held
  std::vector<std::string> withdrawn;                       // sharing switched off after an upload
  std::set<std::string> never_shared;                       // never left the device
  std::int64_t uploaded = 0;                                // objects the object pass reported
  int retracted = 0;                                        // sharing switched off with an object
  int empty_refused = 0;
};

// Sizes: one single byte, a few, odd ones either side of 64 KiB, and now and then one over 2 MiB.
// (Only one file of one byte: there are too few of them to stay distinct.)
std::size_t attachment_size(int r, int i) {
  static constexpr std::size_t kSizes[] = {5, 1000, 4096, 65535, 65537, 200'003};
  if (r == 0 && i == 0) return 1;
  if (i == 0 && (r == 1 || r % 32 == 17)) return (std::size_t{2} << 20) + 13;
  return kSizes[(r * 3 + i) % std::size(kSizes)];
}

fs::path write_source(Attached& files, const std::string& name, const std::vector<std::uint8_t>& bytes) {
  fs::create_directories(files.sources);
  const fs::path p = files.sources / name;
  std::FILE* f = std::fopen(p.c_str(), "wb");
  if (!f) {
    ADD_FAILURE() << "cannot write " << p;
    return p;
  }
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  return p;
}

void run_object_upload(Device& d, Attached& files) {
  auto cfg = d.cfg();
  auto n = attachments::backfill::upload_objects(*d.e.db, d.dir, *cfg.relay_url, d.e.user_id, d.e.device, d.e.user,
                                                 *d.engine);
  if (!n) {
    ADD_FAILURE() << "upload_objects: " << n.error().message;
    return;
  }
  files.uploaded += *n;
  auto left = need(attachments::backfill::pending_object_upload(*d.e.db, time::now_ms()), "pending_object_upload");
  EXPECT_TRUE(left.empty()) << left.size() << " attachment(s) still waiting after the object pass";
}

// The round's attachments, through the command bodies and in the tick's order: files added (shared,
// kept here, the same bytes again under a new name, an empty one), the page naming them, the
// object pass, then sharing switched off for an uploaded one, on again for a withdrawn one, and
// off before any upload for a fresh one.
void attach_round(Device& d, int r, const std::string& pid, const std::string& w, Attached& files) {
  auto& db = *d.e.db;
  const attachments::DataDir data_dir(d.dir);
  nlohmann::json content = nlohmann::json::parse(doc(w + " with files"));
  const int count = 1 + r % 3;
  std::vector<std::string> fresh;  // shared in this round, not yet uploaded
  for (int i = 0; i < count; ++i) {
    const auto bytes = file_bytes(attachment_size(r, i), static_cast<std::uint64_t>(r) * 16 + i + 1);
    const std::string name = fmt::format("r{}-{}{}", r, i, i % 2 ? ".pdf" : ".txt");
    const fs::path src = write_source(files, name, bytes);
    const bool share = !(r % 3 == 0 && i == count - 1);
    auto row = need(attachments::attachment_add(data_dir, db, src.string(), share), "attachment_add");
    if (row.blob_hash.empty()) return;
    EXPECT_EQ(row.size_bytes, static_cast<std::int64_t>(bytes.size())) << name;
    EXPECT_EQ(row.sync, share) << name;
    files.bytes[row.blob_hash] = bytes;
    files.source_of[row.blob_hash] = src;
    if (share) {
      files.shared.push_back(row.blob_hash);
      fresh.push_back(row.blob_hash);
    } else {
      files.never_shared.insert(row.blob_hash);
    }
    content["content"].push_back({{"type", "attachment"}, {"attrs", {{"blob_hash", row.blob_hash}, {"filename", name}}}});
  }
  if (r % 5 == 1 && !fresh.empty()) {  // a file of the round once more, under another name: still one row
    const auto& hash = fresh.front();
    const fs::path again = write_source(files, fmt::format("r{}-again.bin", r), files.bytes.at(hash));
    auto row = need(attachments::attachment_add(data_dir, db, again.string(), true), "attachment_add (again)");
    EXPECT_EQ(row.blob_hash, hash);
    EXPECT_EQ(row.filename, again.filename().string());
    files.source_of[hash] = again;
  }
  if (r % 8 == 0) {
    const auto before = d.scalar("SELECT COUNT(*) FROM attachments");
    auto empty = attachments::attachment_add(data_dir, db, write_source(files, fmt::format("r{}-empty", r), {}).string(),
                                             true);
    EXPECT_FALSE(empty);
    if (!empty) {
      EXPECT_EQ(empty.error().message, "file is empty");
    }
    EXPECT_EQ(d.scalar("SELECT COUNT(*) FROM attachments"), before);
    ++files.empty_refused;
  }
  need(commands::save_page_content(db, *d.engine, d.slot, pid, content.dump(), std::nullopt),
       "save_page_content (files)");

  run_object_upload(d, files);

  if (r % 3 == 1 && files.shared.size() > 1) {  // the oldest shared one: retracted, its object deleted
    const std::string hash = files.shared.front();
    files.shared.erase(files.shared.begin());
    need(attachments::attachment_set_sync(db, *d.engine, d.slot, hash, false), "attachment_set_sync (off)");
    files.withdrawn.push_back(hash);
    ++files.retracted;
  }
  if (r % 6 == 4 && !files.withdrawn.empty()) {  // shared again: a new object on the next pass
    const std::string hash = files.withdrawn.front();
    files.withdrawn.erase(files.withdrawn.begin());
    need(attachments::attachment_set_sync(db, *d.engine, d.slot, hash, true), "attachment_set_sync (on)");
    files.shared.push_back(hash);
  }
  if (r % 7 == 5) {  // switched off before the object pass saw it: nothing leaves the device
    const auto bytes = file_bytes(777 + r, 1'000'003 + r);
    const fs::path src = write_source(files, fmt::format("r{}-private.txt", r), bytes);
    auto row = need(attachments::attachment_add(data_dir, db, src.string(), true), "attachment_add (private)");
    if (row.blob_hash.empty()) return;
    need(attachments::attachment_set_sync(db, *d.engine, d.slot, row.blob_hash, false), "attachment_set_sync (private)");
    files.bytes[row.blob_hash] = bytes;
    files.source_of[row.blob_hash] = src;
    files.never_shared.insert(row.blob_hash);
  }
}

// The digests an installed tool (sha256sum, b3sum) prints for the files, by path.
std::map<std::string, std::string> tool_digests(const std::string& tool, const std::vector<fs::path>& paths) {
  std::map<std::string, std::string> out;
  for (std::size_t at = 0; at < paths.size(); at += 200) {
    std::string cmd = tool + " --";
    for (std::size_t i = at; i < std::min(paths.size(), at + 200); ++i) cmd += " '" + paths[i].string() + "'";
    std::FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
      ADD_FAILURE() << "cannot run " << tool;
      return out;
    }
    char line[4096];
    while (std::fgets(line, sizeof line, p)) {
      std::string l(line);
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
      const auto sp = l.find("  ");
      if (sp != std::string::npos) out[l.substr(sp + 2)] = l.substr(0, sp);
    }
    EXPECT_EQ(pclose(p), 0) << cmd.substr(0, 200);
  }
  return out;
}

// One round of a person's work on a page: writing, the page's notes, pins made, edited, moved to a
// trail and back in order, closed and deleted, trails made, renamed, nested and deleted, a setting.
void write_round(Device& d, int r, std::vector<std::string>& trails, std::vector<std::string>& global_pins,
                 Attached& files) {
  auto& db = *d.e.db;
  auto& en = *d.engine;
  const std::string w = fmt::format("round {} words", r);
  auto page = need(commands::create_new_page(db, en, d.slot, fmt::format("2025-{:02}-{:02}", 1 + r % 12, 1 + r % 28)),
                   "create_new_page");
  const std::string pid = page.page.id;
  need(commands::save_page_content(db, en, d.slot, pid, doc(w), std::nullopt), "save_page_content");
  need(commands::save_page_content(db, en, d.slot, pid, doc(w + " again"), commands::YjsBytes(std::vector<std::uint8_t>{0, 0})),
       "save_page_content (yjs)");
  need(commands::update_what_matters_now(db, en, d.slot, pid, "focus " + w), "update_what_matters_now");
  need(commands::update_what_shifted(db, en, d.slot, pid, std::optional<std::string>("shifted " + w)),
       "update_what_shifted");

  auto a = need(trails::create_pin(db, en, d.slot, std::nullopt, pid, "note", "pin a " + w, std::nullopt), "create_pin");
  auto b = need(trails::create_pin(db, en, d.slot, std::nullopt, pid, "note", "pin b " + w, "title " + w), "create_pin");
  global_pins.push_back(a.id);
  global_pins.push_back(b.id);
  need(trails::update_pin_content(db, en, d.slot, a.id, "pin a edited " + w, std::optional<std::string>("edited")),
       "update_pin_content");
  auto t = need(trails::create_lineage(db, en, d.slot, "trail " + w, std::nullopt,
                                       trails.empty() ? std::nullopt : std::optional<std::string>(trails.back())),
                "create_lineage");
  need(trails::update_pin_scope(db, en, d.slot, b.id, std::optional<std::string>(t.id)), "update_pin_scope");
  global_pins.pop_back();
  // Move: the newest global pin to the front.
  std::vector<std::string> order(global_pins.rbegin(), global_pins.rbegin() + std::min<std::size_t>(global_pins.size(), 4));
  need(trails::reorder_pins(db, en, d.slot, order), "reorder_pins");
  need(trails::update_pin_status(db, en, d.slot, a.id, r % 2 ? "closed" : "open"), "update_pin_status");
  need(trails::update_pin_auto_insert(db, en, d.slot, b.id, r % 2 == 0), "update_pin_auto_insert");
  need(trails::rename_lineage(db, en, d.slot, t.id, "renamed " + w), "rename_lineage");
  if (trails.size() >= 2)
    need(trails::set_lineage_parent(db, en, d.slot, t.id, std::optional<std::string>(trails[trails.size() - 2])),
         "set_lineage_parent");
  need(trails::update_pin_scope(db, en, d.slot, b.id, std::nullopt), "update_pin_scope (back)");
  global_pins.push_back(b.id);
  need(trails::set_setting(db, en, d.slot, "theme", r % 2 ? "dark" : "light"), "set_setting");
  if (r % 2 == 1) {
    need(trails::delete_pin(db, en, d.slot, global_pins.front()), "delete_pin");
    global_pins.erase(global_pins.begin());
  }
  trails.push_back(t.id);
  if (r % 3 == 2) {
    need(trails::delete_lineage(db, en, d.slot, trails.front(), std::nullopt), "delete_lineage");
    trails.erase(trails.begin());
  }
  attach_round(d, r, pid, w, files);
  if (r % 4 == 3) need(commands::delete_focus(db, en, d.slot, pid), "delete_focus");
}

void upload_everything(Device& d) {
  for (int tries = 0; tries < 1000; ++tries) {
    auto s = sync::upload::run_pass(*d.e.db, d.cfg(), d.e.user, d.e.device);
    ASSERT_TRUE(s) << s.error().text();
    ASSERT_EQ(s->parked, 0u);
    if (d.scalar("SELECT COUNT(*) FROM op_log WHERE state IN ('local_only', 'pending_upload')") == 0) return;
  }
  FAIL() << "upload did not finish";
}

// The envelope opened from first principles: HKDF-SHA256 over the content key with the label and
// the envelope's identifier, then the bare AEAD call; nothing is kept between calls.
std::optional<std::vector<std::uint8_t>> open_stateless(std::span<const std::uint8_t, 32> key,
                                                        std::span<const std::uint8_t> sealed) {
  if (sealed.size() < 32) return std::nullopt;
  std::vector<std::uint8_t> info(sync::labels::kEnvelopeSubkey.begin(), sync::labels::kEnvelopeSubkey.end());
  info.insert(info.end(), sealed.begin(), sealed.begin() + 16);
  const auto subkey = sync::primitives::hkdf_sha256_32({}, key, info);
  std::vector<std::uint8_t> plain(sealed.size() - 32);
  const std::uint8_t zero[24] = {};
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), nullptr, nullptr, sealed.data() + 16, sealed.size() - 16,
                                                 sealed.data(), 16, zero, subkey.data()) != 0)
    return std::nullopt;
  return plain;
}

struct StoredRow {
  std::string op_id, kind, sub_op;
  std::int64_t epoch = 0;
  std::int64_t user_seq = 0;
  std::vector<std::uint8_t> payload, ciphertext;
};

std::vector<StoredRow> stored_rows(Device& d) {
  auto g = d.e.db->lock();
  auto rows = g->conn().query_map(
      "SELECT op_id, op_kind, epoch, COALESCE(user_seq, 0), payload_blob, COALESCE(ciphertext, x'') FROM op_log "
      "ORDER BY hlc_ts",
      {}, [](const db::Row& r) -> Result<StoredRow> {
        StoredRow s;
        s.op_id = *r.text(0);
        s.kind = *r.text(1);
        s.epoch = *r.integer(2);
        s.user_seq = *r.integer(3);
        s.payload = *r.blob(4);
        s.ciphertext = *r.blob(5);
        auto j = nlohmann::json::parse(s.payload.begin(), s.payload.end(), nullptr, false);
        if (j.is_object() && j.contains("op") && j["op"].is_string()) s.sub_op = j["op"].get<std::string>();
        if (s.kind == "attachment_blob" && j.is_object())
          s.sub_op = j.value("revoked", false) ? "retraction" : "reference";
        return s;
      });
  EXPECT_TRUE(rows) << rows.error().message;
  return rows ? *rows : std::vector<StoredRow>{};
}

// For a body that does not open: which of the keys at hand opens it, and how.
std::string explain(Device& d, const StoredRow& row, std::span<const std::uint8_t> sealed) {
  std::string out = fmt::format("op {} ({} {}), epoch {}, user_seq {}, {} bytes, head {}", row.op_id, row.kind,
                                row.sub_op, row.epoch, row.user_seq, sealed.size(),
                                encoding::hex_encode(sealed.first(std::min<std::size_t>(sealed.size(), 24))));
  auto g = d.e.db->lock();
  for (std::int64_t e = 0; e <= row.epoch + 2; ++e) {
    auto key = sync::epoch::content_master_key_for_epoch(g->conn(), d.e.user, e);
    if (!key || !*key) continue;
    if (sync::op_auth::open_authored((**key).span(), sealed)) out += fmt::format("; opens under epoch {}'s key", e);
    if (open_stateless((**key).span(), sealed)) out += fmt::format("; opens statelessly under epoch {}'s key", e);
  }
  for (auto* k : {&d.e.user.meta_key, &d.e.user.user_kex})
    if (open_stateless(k->span(), sealed)) out += "; opens under a key that is not a content key";
  return out;
}

int operations_wanted() {
  if (const char* v = std::getenv("VELBRIN_SEALED_OPS")) return std::max(100, std::atoi(v));
  return 800;
}

struct AttachmentState {
  std::string filename;
  std::optional<std::string> mime_type, object_key;
  std::int64_t size_bytes = 0, sync = 0, has_local = 0, object_epoch = -1;
  bool operator==(const AttachmentState&) const = default;
};

std::string describe(const std::optional<AttachmentState>& s);
void PrintTo(const AttachmentState& s, std::ostream* os) { *os << describe(s); }

std::map<std::string, AttachmentState> attachment_rows(Device& d) {
  auto g = d.e.db->lock();
  auto rows = g->conn().query_map(
      "SELECT blob_hash, filename, mime_type, size_bytes, sync, has_local, object_key, COALESCE(object_epoch, -1) "
      "FROM attachments",
      {}, [](const db::Row& r) -> Result<std::pair<std::string, AttachmentState>> {
        AttachmentState s{*r.text(1), *r.opt_text(2), *r.opt_text(6), *r.integer(3), *r.integer(4), *r.integer(5),
                          *r.integer(7)};
        return std::pair{*r.text(0), std::move(s)};
      });
  EXPECT_TRUE(rows) << rows.error().message;
  return rows ? std::map<std::string, AttachmentState>(rows->begin(), rows->end())
              : std::map<std::string, AttachmentState>{};
}

std::string describe(const std::optional<AttachmentState>& s) {
  if (!s) return "no row";
  return fmt::format("{} {} {} bytes sync {} local {} object {} epoch {}", s->filename, s->mime_type.value_or("-"),
                     s->size_bytes, s->sync, s->has_local, s->object_key.value_or("-"), s->object_epoch);
}

// Every object a reference named: still at the relay, named by the BLAKE3 of its bytes (b3sum),
// opening under its epoch's key to the file, while the writer's row holds it; gone once withdrawn.
void check_relay_objects(Device& a, const std::string& relay_url, const std::vector<StoredRow>& rows,
                         const Attached& files, const fs::path& out) {
  const auto held = attachment_rows(a);
  fs::create_directories(out);
  std::vector<fs::path> bodies;
  std::size_t live = 0, gone = 0;
  for (const auto& row : rows) {
    if (row.kind != "attachment_blob" || row.sub_op != "reference") continue;
    const auto p = nlohmann::json::parse(row.payload.begin(), row.payload.end());
    const std::string hash = p.at("blob_hash"), key = p.at("object_key");
    const std::int64_t epoch = p.at("object_epoch");
    EXPECT_TRUE(p.at("chunks_b64").empty()) << row.op_id;
    const auto it = held.find(hash);
    ASSERT_NE(it, held.end()) << "reference to " << hash << " without a row";
    auto body = sync::wire::attachment_object::get_object(relay_url, a.e.device, a.e.user_id, key);
    if (it->second.object_key != key) {
      EXPECT_FALSE(body) << "withdrawn object " << key << " of " << hash << " is still at the relay";
      ++gone;
      continue;
    }
    ++live;
    ASSERT_TRUE(body) << key << ": " << sync::wire::display_wire_error(body.error());
    EXPECT_EQ(it->second.object_epoch, epoch) << hash;
    std::optional<sync::primitives::Key32> k;
    {
      auto g = a.e.db->lock();
      auto got = sync::epoch::content_master_key_for_epoch(g->conn(), a.e.user, epoch);
      ASSERT_TRUE(got && *got) << "no key for epoch " << epoch;
      k = **got;
    }
    const auto plain = open_stateless(k->span(), *body);
    ASSERT_TRUE(plain) << "object " << key << " of " << hash << " does not open under epoch " << epoch;
    EXPECT_TRUE(*plain == files.bytes.at(hash)) << "object " << key << " opens to other bytes than " << hash;
    auto opened = sync::envelope::decrypt_op(k->span(), *body);
    EXPECT_TRUE(opened && opened->plaintext == *plain) << key;
    bodies.push_back(out / key);
    std::FILE* f = std::fopen(bodies.back().c_str(), "wb");
    ASSERT_TRUE(f);
    std::fwrite(body->data(), 1, body->size(), f);
    std::fclose(f);
  }
  const auto digests = tool_digests("b3sum", bodies);
  EXPECT_EQ(digests.size(), bodies.size());
  for (const auto& path : bodies)
    EXPECT_EQ(digests.contains(path.string()) ? digests.at(path.string()) : "", path.filename().string());
  std::printf("%zu attachment objects at the relay, %zu withdrawn\n", live, gone);
  EXPECT_GT(live, 0u);
  EXPECT_GT(gone, 0u);
}

// The second device, after its pull and object fetch: a row like the writer's for every file the
// writer shares (bytes here, sha256sum equal to the name and the bytes equal to the file picked),
// a row without object or bytes for each withdrawn one, nothing of the ones never shared.
void check_fetched(Device& a, Device& b, const Attached& files) {
  const auto mine = attachment_rows(a);
  const auto theirs = attachment_rows(b);
  std::vector<std::pair<fs::path, std::string>> to_hash;  // a file and the SHA-256 it must have
  std::size_t shared = 0;
  for (const auto& [hash, row] : mine) {
    const auto it = theirs.find(hash);
    const std::optional<AttachmentState> got = it == theirs.end() ? std::nullopt : std::optional(it->second);
    if (files.never_shared.contains(hash)) {
      EXPECT_FALSE(got) << "a file never shared reached the other device: " << describe(got);
      continue;
    }
    AttachmentState want = row;
    if (row.sync == 1 && row.object_key) {
      ++shared;
    } else {
      want.has_local = 0;  // withdrawn: the other device keeps the row, without bytes
      EXPECT_EQ(row.sync, 0) << hash;
    }
    EXPECT_EQ(got, want) << hash << ": writer " << describe(row) << ", other device " << describe(got);
    auto path = attachments::blob_path(b.dir, hash);
    ASSERT_TRUE(path) << path.error().message;
    if (want.has_local == 0) {
      EXPECT_FALSE(fs::exists(*path)) << hash;
      continue;
    }
    std::ifstream in(*path, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(bytes == files.bytes.at(hash)) << hash << ": " << bytes.size() << " bytes fetched";
    to_hash.emplace_back(*path, hash);
  }
  for (const auto& [hash, row] : theirs)
    EXPECT_TRUE(mine.contains(hash)) << "the other device has a row the writer never had: " << describe(row);
  for (const auto& [hash, src] : files.source_of) to_hash.emplace_back(src, hash);
  std::vector<fs::path> paths;
  for (const auto& [path, hash] : to_hash) paths.push_back(path);
  const auto digests = tool_digests("sha256sum", paths);
  for (const auto& [path, hash] : to_hash)
    EXPECT_EQ(digests.contains(path.string()) ? digests.at(path.string()) : "", hash) << path;
  std::printf("%zu shared attachments fetched by the other device, %zu files hashed\n", shared, to_hash.size());
  EXPECT_GT(shared, 0u);
}

TEST(SealedOps, EveryRecordedOperationOpensOnTheWriterTheRelayAndAnotherDevice) {
  TempDir tmp;
  RelayProcess relay({"--rate-signed", "0"});
  ASSERT_FALSE(relay.url().empty());
  Device a(tmp.path / "a", must(open_device(tmp.path / "a", relay.url(), 41, true, "a")));
  ASSERT_TRUE(a.engine);

  const int wanted = operations_wanted();
  std::vector<std::string> trails, pins;
  Attached files;
  files.sources = tmp.path / "picked";
  for (int r = 0; a.scalar("SELECT COUNT(*) FROM op_log") < wanted; ++r) {
    write_round(a, r, trails, pins, files);
    ASSERT_FALSE(HasFailure()) << "round " << r;
  }
  run_object_upload(a, files);  // the ones shared again in the last round
  upload_everything(a);
  ASSERT_FALSE(HasFailure());

  // The writer: every row sealed, and opening to its own payload, author checked.
  const auto rows = stored_rows(a);
  std::map<std::string, int> kinds;
  std::map<std::int64_t, const StoredRow*> by_seq;
  int unopened = 0;
  {
    std::map<std::int64_t, sync::primitives::Key32> keys;
    std::map<std::int64_t, sync::primitives::Ed25519PublicKey> signers;
    {
      auto g = a.e.db->lock();
      for (const auto& row : rows) {
        if (keys.contains(row.epoch)) continue;
        auto k = sync::epoch::content_master_key_for_epoch(g->conn(), a.e.user, row.epoch);
        auto s = sync::epoch::user_signing_key_for_epoch(g->conn(), a.e.user, row.epoch);
        ASSERT_TRUE(k && *k && s && *s) << "no keys for epoch " << row.epoch;
        keys.emplace(row.epoch, **k);
        signers.emplace(row.epoch, (*s)->public_key());
      }
    }
    for (const auto& row : rows) {
      ++kinds[row.kind + " " + row.sub_op];
      ASSERT_GT(row.user_seq, 0) << row.op_id;
      by_seq.emplace(row.user_seq, &row);
      const auto& key = keys.at(row.epoch);
      auto opened = sync::op_auth::open_authored(key.span(), row.ciphertext);
      const auto plain = open_stateless(key.span(), row.ciphertext);
      if (!opened || !plain) {
        ++unopened;
        ADD_FAILURE() << "stored ciphertext does not open (" << (opened ? "ok" : opened.error().debug())
                      << ", stateless " << (plain ? "ok" : "fails") << "): " << explain(a, row, row.ciphertext);
        continue;
      }
      EXPECT_EQ(sync::primitives::Uuid::from_bytes(opened->op_id).to_string(), row.op_id);
      EXPECT_EQ(opened->payload, row.payload) << row.op_id;
      EXPECT_EQ(sync::op_auth::check_author(*opened, signers.at(row.epoch)), sync::op_auth::AuthorCheck::Verified)
          << row.op_id;
    }
  }
  std::string seen;
  for (const auto& [k, n] : kinds) seen += fmt::format("{} x{}; ", k, n);
  std::printf("%zu operations sealed: %s\n", rows.size(), seen.c_str());
  for (const char* k : {"page_blob save_page_content", "page_yjs yjs_update", "page_blob update_what_matters_now",
                        "page_blob update_what_shifted", "pin_op create_pin", "pin_op update_pin_content",
                        "pin_op update_pin_scope", "pin_op reorder_pins", "pin_op update_pin_status",
                        "pin_op update_pin_auto_insert", "tombstone delete_pin", "lineage_op create_lineage",
                        "lineage_op rename_lineage", "lineage_op set_lineage_parent", "setting_op set",
                        "tombstone delete_page", "attachment_blob reference", "attachment_blob retraction"})
    EXPECT_TRUE(kinds.contains(k)) << "no " << k << " among: " << seen;
  EXPECT_EQ(unopened, 0);
  EXPECT_EQ(kinds["attachment_blob reference"], files.uploaded);
  EXPECT_EQ(kinds["attachment_blob retraction"], files.retracted);
  EXPECT_GT(files.empty_refused, 0);

  // The relay: each entry's body is the stored ciphertext of the row holding its sequence number.
  std::int64_t since = 0;
  std::size_t entries = 0;
  for (bool more = true; more;) {
    auto page = sync::wire::get_ops(relay.url(), a.e.device, a.e.user_id, since, 100, std::nullopt);
    ASSERT_TRUE(page) << sync::wire::display_wire_error(page.error());
    for (const auto& op : page->ops) {
      ++entries;
      since = op.user_seq;
      auto body = sync::wire::fetch_entry_blob(relay.url(), a.e.device, a.e.user_id, op);
      ASSERT_TRUE(body) << sync::wire::display_wire_error(body.error());
      auto row = by_seq.find(op.user_seq);
      ASSERT_NE(row, by_seq.end()) << "relay entry " << op.user_seq << " is no row of the writer";
      EXPECT_EQ(op.epoch, row->second->epoch) << row->second->op_id;
      EXPECT_EQ(op.op_kind, row->second->kind) << row->second->op_id;
      EXPECT_TRUE(*body == row->second->ciphertext) << "relay body differs: " << explain(a, *row->second, *body);
    }
    more = page->has_more && !page->ops.empty();
  }
  EXPECT_EQ(entries, rows.size());
  check_relay_objects(a, relay.url(), rows, files, tmp.path / "objects");

  // Another device of the account pulls everything: nothing given up, each body stored as sent.
  Device b(tmp.path / "b", must(open_device(tmp.path / "b", relay.url(), 41, false, "b")));
  ASSERT_TRUE(b.engine);
  const std::int64_t b_before = b.scalar("SELECT COUNT(*) FROM op_log");
  sync::pull::PullStats total;
  for (int runs = 0; runs < 100; ++runs) {
    auto s = sync::pull::run_pass(*b.e.db, b.cfg(), b.e.user, b.e.device, *b.engine);
    ASSERT_TRUE(s) << s.error().text();
    total.received += s->received;
    total.decrypt_skip += s->decrypt_skip;
    if (s->fetched == 0) break;
  }
  EXPECT_EQ(total.decrypt_skip, 0u);
  EXPECT_EQ(total.received, rows.size());
  EXPECT_EQ(b.scalar("SELECT COUNT(*) FROM op_log") - b_before, static_cast<std::int64_t>(rows.size()));
  EXPECT_EQ(b.scalar("SELECT COUNT(*) FROM op_log WHERE merge_error IS NOT NULL"), 0);
  std::size_t differing = 0;
  for (const auto& row : stored_rows(b)) {
    const auto it = by_seq.find(row.user_seq);
    if (it == by_seq.end() || row.ciphertext.empty()) continue;
    if (row.ciphertext != it->second->ciphertext || row.op_id != it->second->op_id) ++differing;
  }
  EXPECT_EQ(differing, 0u);

  // Its object pass fetches what the references name, as the tick does after the pull.
  std::int64_t fetched = 0;
  for (int runs = 0; runs < 10; ++runs) {
    auto todo = need(attachments::backfill::pending_object_fetch(*b.e.db), "pending_object_fetch");
    if (todo.empty()) break;
    auto n = attachments::backfill::fetch_objects(*b.e.db, b.dir, relay.url(), b.e.user_id, b.e.device, b.e.user);
    ASSERT_TRUE(n) << n.error().message;
    ASSERT_GT(*n, 0) << todo.size() << " attachment(s) left unfetched";
    fetched += *n;
  }
  EXPECT_EQ(fetched, b.scalar("SELECT COUNT(*) FROM attachments WHERE has_local = 1"));
  check_fetched(a, b, files);
}

}  // namespace
}  // namespace velbrin::sync_e2e
