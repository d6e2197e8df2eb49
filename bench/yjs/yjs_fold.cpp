// yjs_fold: runs the native Yjs fold on files, for the benchmark, the differential checks and
// anyone who wants to look at the module from outside.
//
//   yjs_fold PRIOR UPDATE OUT    fold UPDATE into PRIOR and write the version 1 result to OUT;
//                                an empty PRIOR argument or a missing or empty file means none
//   yjs_fold --batch             fold many cases read from standard input, answer on standard
//                                output; each case is [u32 prior length][prior][u32 update
//                                length][update] (little endian; prior length 0xFFFFFFFF means
//                                no prior), each answer [u8 0 ok / 1 error][u32 length][result
//                                bytes or error text]
//   yjs_fold --since-batch       the same framing; each answer is what the update holds beyond
//                                the prior (update_since(update, prior))
//
// Exit status: 0 success, 1 the fold failed (its error text on standard error), 2 usage or I/O.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "sync/yjs/apply_update.h"

namespace {

bool read_file(const std::string& path, std::vector<uint8_t>& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return !f.bad();
}

bool read_exact(std::FILE* in, void* p, size_t n) { return n == 0 || std::fread(p, 1, n, in) == n; }

bool read_u32(std::FILE* in, uint32_t& v) {
  uint8_t b[4];
  if (!read_exact(in, b, 4)) return false;
  v = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
  return true;
}

void write_answer(std::FILE* out, uint8_t status, const uint8_t* p, size_t n) {
  uint8_t head[5] = {status, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
                     static_cast<uint8_t>(n >> 24)};
  std::fwrite(head, 1, 5, out);
  std::fwrite(p, 1, n, out);
}

int batch(bool since) {
  std::vector<uint8_t> prior, update;
  for (;;) {
    uint32_t prior_len;
    if (!read_u32(stdin, prior_len)) return 0;  // end of input
    bool has_prior = prior_len != 0xFFFFFFFFu;
    prior.resize(has_prior ? prior_len : 0);
    uint32_t update_len;
    if (!read_exact(stdin, prior.data(), prior.size()) || !read_u32(stdin, update_len)) return 2;
    update.resize(update_len);
    if (!read_exact(stdin, update.data(), update.size())) return 2;
    const auto p = has_prior ? std::span<const uint8_t>(prior) : std::span<const uint8_t>();
    auto merged = since ? velbrin::sync::yjs::update_since(update, p) : velbrin::sync::yjs::fold_updates(p, update);
    if (merged) {
      write_answer(stdout, 0, merged->data(), merged->size());
    } else {
      const std::string& m = merged.error().message;
      write_answer(stdout, 1, reinterpret_cast<const uint8_t*>(m.data()), m.size());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::string(argv[1]) == "--batch" || std::string(argv[1]) == "--since-batch")) {
    int rc = batch(std::string(argv[1]) == "--since-batch");
    std::fflush(stdout);
    return rc;
  }
  if (argc != 4) {
    std::cerr << "usage: yjs_fold PRIOR UPDATE OUT | yjs_fold --batch | yjs_fold --since-batch\n";
    return 2;
  }
  std::optional<std::vector<uint8_t>> prior;
  std::string prior_path = argv[1];
  if (!prior_path.empty()) {
    std::vector<uint8_t> bytes;
    if (read_file(prior_path, bytes) && !bytes.empty()) prior = std::move(bytes);
  }
  std::vector<uint8_t> update;
  if (!read_file(argv[2], update)) {
    std::cerr << "yjs_fold: cannot read " << argv[2] << "\n";
    return 2;
  }
  auto merged = velbrin::sync::yjs::apply_update(prior, update);
  if (!merged) {
    std::cerr << merged.error().message << "\n";
    return 1;
  }
  std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(merged->data()), static_cast<std::streamsize>(merged->size()));
  if (!out) {
    std::cerr << "yjs_fold: cannot write " << argv[3] << "\n";
    return 2;
  }
  return 0;
}
