// bench_yjs: the native Yjs fold beside the reference library (yjs under node: its struct merge
// Y.mergeUpdates and the document route) and beside ywasm, on the same bytes:
//   small   a page of about 2 KB and one edit from another device
//   large   a living document of about 2 MB from a long editing trace, and one edit
//   replay  1000 successive updates of one session folded one by one into the state
// Prints each median time, the ratios (reference time / native time; above 1 means faster),
// and the native fold's peak heap use (result included) as a multiple of its input.
//
//   bench_yjs [INPUT_DIR]     (inputs are generated there by bench/yjs/node/bench.mjs if missing)
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "sync/yjs/apply_update.h"

namespace {

std::atomic<size_t> g_live{0};
std::atomic<size_t> g_peak{0};

void note_alloc(void* p) {
  if (p == nullptr) return;
  size_t now = g_live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}
void note_free(void* p) {
  if (p != nullptr) g_live.fetch_sub(malloc_usable_size(p));
}

}  // namespace

// Replacement allocation functions that count live bytes; GCC sees malloc/free pair with new and
// delete through them and warns without cause.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void operator delete(void* p) noexcept {
  note_free(p);
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  note_free(p);
  std::free(p);
}
#pragma GCC diagnostic pop

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using velbrin::sync::yjs::fold_updates;

Bytes read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Median microseconds of one run of work, repeated for at least min_ms.
template <typename F>
double measure(F&& work, double min_ms) {
  for (int i = 0; i < 3; ++i) work();
  std::vector<double> times;
  auto start = std::chrono::steady_clock::now();
  while (times.size() < 5 ||
         std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() < min_ms) {
    auto t0 = std::chrono::steady_clock::now();
    work();
    times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Peak heap bytes the fold holds beyond what was live before it, over its input size.
double peak_ratio(const Bytes& prior, const Bytes& update) {
  size_t before = g_live.load();
  g_peak.store(before);
  {
    auto r = fold_updates(prior, update);
    if (!r) {
      std::fprintf(stderr, "fold failed: %s\n", r.error().message.c_str());
      std::exit(1);
    }
  }
  return static_cast<double>(g_peak.load() - before) / static_cast<double>(prior.size() + update.size());
}

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (pclose(p) != 0) out.clear();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::path(VELBRIN_YJS_BENCH_INPUTS);
  std::string script = std::string(VELBRIN_SOURCE_DIR) + "/bench/yjs/node/bench.mjs";
  if (!fs::exists(dir / "large.prior")) {
    std::printf("generating inputs in %s ...\n", dir.c_str());
    std::fflush(stdout);
    if (std::system(("node '" + script + "' generate '" + dir.string() + "'").c_str()) != 0) {
      std::fprintf(stderr, "bench_yjs: generating inputs failed (is node set up? scripts/bootstrap)\n");
      return 1;
    }
  }
  Bytes small_p = read_file(dir / "small.prior"), small_u = read_file(dir / "small.update");
  Bytes large_p = read_file(dir / "large.prior"), large_u = read_file(dir / "large.update");
  std::vector<Bytes> replay;
  for (int i = 0; i < 1000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "replay.%04d", i);
    replay.push_back(read_file(dir / name));
  }

  std::map<std::string, double> native, mem;
  native["small"] = measure([&] { (void)fold_updates(small_p, small_u); }, 1000);
  native["large"] = measure([&] { (void)fold_updates(large_p, large_u); }, 3000);
  native["replay"] = measure([&] {
    Bytes state;
    for (const Bytes& u : replay) state = std::move(fold_updates(state, u).value());
  }, 2000);
  mem["small"] = peak_ratio(small_p, small_u);
  mem["large"] = peak_ratio(large_p, large_u);
  {
    // Early in the replay the state is a few bytes and the fold's fixed few hundred bytes of
    // bookkeeping dominate; the ratio is taken over the folds of at least 4 KiB of input.
    double worst = 0;
    Bytes state;
    for (const Bytes& u : replay) {
      double r = peak_ratio(state, u);
      if (state.size() + u.size() >= 4096) worst = std::max(worst, r);
      state = std::move(fold_updates(state, u).value());
    }
    mem["replay"] = worst;
  }

  std::string ref = run("node '" + script + "' time '" + dir.string() + "'");
  if (ref.empty()) {
    std::fprintf(stderr, "bench_yjs: reference timings failed (is node set up? scripts/bootstrap)\n");
    return 1;
  }
  std::printf("yjs fold: median time per fold (replay: all 1000 folds); ratio = reference / native\n");
  std::printf("%-7s %10s %12s %12s %7s %12s %7s %12s %7s %9s\n", "input", "input", "native", "yjs merge", "ratio",
              "yjs doc", "ratio", "ywasm", "ratio", "peak mem");
  std::istringstream lines(ref);
  std::string name;
  double yjs_merge, yjs_doc, yw;
  bool all_met = true;
  while (lines >> name >> yjs_merge >> yjs_doc >> yw) {
    double n = native[name];
    size_t in = name == "small" ? small_p.size() + small_u.size() : name == "large" ? large_p.size() + large_u.size() : 0;
    if (name == "replay")
      for (const Bytes& u : replay) in += u.size();
    std::printf("%-7s %8.1fKB %10.1fus %10.1fus %6.1fx %10.1fus %6.1fx %10.1fus %6.1fx %8.2fx\n", name.c_str(),
                in / 1024.0, n, yjs_merge, yjs_merge / n, yjs_doc, yjs_doc / n, yw, yw / n, mem[name]);
    all_met = all_met && std::min(yjs_merge, yjs_doc) / n >= 3 && yw / n > 1 && mem[name] < 4;
  }
  std::printf("targets (>= 3x yjs, faster than ywasm, peak memory < 4x input): %s\n", all_met ? "met" : "NOT met");
  return 0;
}
