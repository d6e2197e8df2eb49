#include "sync/yjs/apply_update.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <variant>

#include "sync/yjs/block.h"
#include "sync/yjs/lib0.h"
#include "sync/yjs/update_decoder.h"

namespace velbrin::sync::yjs {

namespace {

// A client's run of structs inside one update.
struct Section {
  uint64_t client = 0;
  uint64_t clock = 0;
  uint64_t structs = 0;
  uint64_t first_clock = 0;  // clock of the first struct other than Skip
  bool first_gc = false;      // whether that struct is a GC
  bool holds_struct = false;  // false when the run is only Skip structs
  uint64_t last_end = 0;      // clock after its last struct other than Skip
  uint64_t covered = 0;       // from clock 0, the clock up to which it has no hole (0 otherwise)
};

struct DeleteRange {
  uint64_t client;
  uint64_t clock;
  uint64_t len;
};

// One decoded input. Updates list each client once, higher ids first, which is the order the
// fold writes them in: the second pass then reads the input front to back with one decoder.
// Only an input in another order keeps a decoder positioned at each of its sections.
template <typename D>
struct Sections {
  std::vector<Section> runs;
  std::vector<D> starts;  // per run, a decoder at its first struct; only for out-of-order inputs
  D reader;               // the front-to-back decoder, positioned at the next run's header
  size_t next_run = 0;
};

struct Input {
  std::variant<Sections<V1Decoder>, Sections<V2Decoder>> sections;
  std::vector<StrPiece> keys;  // the version 2 key cache, shared by all decoders of the input
  size_t size = 0;
  bool v2 = false;
  bool in_order = true;
};

bool runs_in_order(const std::vector<Section>& runs) {
  uint64_t last = 0;
  bool first = true;
  for (const Section& r : runs) {
    if (!r.holds_struct) continue;
    if (!first && r.client >= last) return false;
    last = r.client;
    first = false;
  }
  return true;
}

// Reads a whole update: every struct and the delete set, with all checks. Returns the first
// fault, or none when the buffer was consumed exactly.
// With starts, also keeps a decoder positioned at each run's first struct.
template <typename D>
DecodeError index_update(D d, uint64_t max_structs, Sections<D>& out, std::vector<DeleteRange>& deletes,
                         bool keep_starts) {
  std::vector<uint8_t> scratch;
  Block b;
  uint64_t structs = 0;
  uint64_t n_sections = d.rest().read_var_uint();
  out.reader = d;
  for (uint64_t i = 0; i < n_sections && d.ok(); ++i) {
    Section section;
    section.structs = d.rest().read_var_uint();
    section.client = d.read_client();
    section.clock = d.rest().read_var_uint();
    if (!d.ok()) break;
    if (keep_starts) out.starts.push_back(d);
    uint64_t clock = section.clock;
    bool counting = section.clock == 0;
    for (uint64_t j = 0; j < section.structs; ++j) {
      if (++structs > max_structs) {
        d.fail(DecodeError::too_many_structs);
        break;
      }
      if (!read_block(d, section.client, clock, scratch, b)) break;
      if (!section.holds_struct && b.kind != BlockKind::skip) {
        section.holds_struct = true;
        section.first_clock = clock;
        section.first_gc = b.kind == BlockKind::gc;
      }
      clock += b.length;
      if (b.kind == BlockKind::skip) {
        counting = false;
      } else {
        section.last_end = clock;
        if (counting) section.covered = clock;
      }
    }
    if (!d.ok()) break;
    out.runs.push_back(section);
  }
  uint64_t n_clients = d.rest().read_var_uint();
  for (uint64_t i = 0; i < n_clients && d.ok(); ++i) {
    d.reset_ds();
    uint64_t client = d.rest().read_var_uint();
    uint64_t n = d.rest().read_var_uint();
    for (uint64_t j = 0; j < n && d.ok(); ++j) {
      uint64_t clock = d.read_ds_clock();
      uint64_t len = d.read_ds_len();
      if (!d.ok()) break;
      if (clock > kMaxSafeInteger || len > kMaxSafeInteger - clock) {
        d.fail(DecodeError::clock_out_of_range);
        break;
      }
      deletes.push_back(DeleteRange{client, clock, len});
    }
  }
  if (d.ok() && !d.rest().at_end()) d.fail(DecodeError::trailing_bytes);
  return d.error();
}

// A delete set as the reference library writes it: per client (each once) one or more ranges,
// ascending, none empty, none touching the next.
bool canonical_delete_set(const std::vector<DeleteRange>& deletes, size_t from) {
  std::vector<uint64_t> clients;
  for (size_t i = from; i < deletes.size(); ++i) {
    const DeleteRange& r = deletes[i];
    if (r.len == 0) return false;
    bool same_client = i > from && deletes[i - 1].client == r.client;
    if (same_client && deletes[i - 1].clock + deletes[i - 1].len >= r.clock) return false;
    if (!same_client) clients.push_back(r.client);
  }
  std::sort(clients.begin(), clients.end());
  return std::adjacent_find(clients.begin(), clients.end()) == clients.end();
}

// Decodes one input as version 1 when it parses completely as version 1, else as version 2.
//
// Every version 2 update starts with a zero feature flag, which version 1 reads as "no structs",
// so a version 2 buffer can now and then also parse completely as a version 1 update holding
// only a (nonsensical) delete set. A buffer that starts with zero and parses both ways is read
// as version 2 unless its version 1 reading gives a delete set the reference library could have
// written and its version 2 reading holds no struct.
//
// On failure returns the fault of the encoding the buffer most likely is: version 2 updates
// start with a zero byte, version 1 updates with their (usually non-zero) client count.
DecodeError decode_input(std::span<const uint8_t> bytes, Input& in, std::vector<DeleteRange>& deletes) {
  Bytes all{bytes.data(), bytes.size()};
  uint64_t max_structs = kMaxStructsPerByte * bytes.size() + 16;
  in.size = bytes.size();
  bool leading_zero = !bytes.empty() && bytes[0] == 0;
  size_t deletes_before = deletes.size();
  Sections<V1Decoder> v1;
  DecodeError e1 = index_update(V1Decoder(all), max_structs, v1, deletes, false);
  bool take_v1 = e1 == DecodeError::none && !leading_zero;
  size_t deletes_v1 = deletes.size();
  if (!take_v1) {
    bool plausible_v1 = e1 == DecodeError::none && canonical_delete_set(deletes, deletes_before);
    Sections<V2Decoder> v2;
    DecodeError e2 = index_update(V2Decoder(all, &in.keys), max_structs, v2, deletes, false);
    bool v2_has_structs = std::any_of(v2.runs.begin(), v2.runs.end(), [](const Section& r) { return r.holds_struct; });
    if (e2 == DecodeError::none && (!plausible_v1 || v2_has_structs)) {
      deletes.erase(deletes.begin() + static_cast<std::ptrdiff_t>(deletes_before),
                    deletes.begin() + static_cast<std::ptrdiff_t>(deletes_v1));
      in.v2 = true;
      in.in_order = runs_in_order(v2.runs);
      if (!in.in_order) {
        // Read once more, keeping a decoder at every run (the delete set was taken already).
        std::vector<DeleteRange> again;
        in.keys.clear();
        v2 = Sections<V2Decoder>{};
        index_update(V2Decoder(all, &in.keys), max_structs, v2, again, true);
      }
      in.sections = std::move(v2);
      return DecodeError::none;
    }
    deletes.resize(deletes_v1);
    if (e1 != DecodeError::none) {
      deletes.resize(deletes_before);
      return leading_zero ? e2 : e1;
    }
    in.keys.clear();
  }
  in.in_order = runs_in_order(v1.runs);
  if (!in.in_order) {
    std::vector<DeleteRange> again;
    v1 = Sections<V1Decoder>{};
    index_update(V1Decoder(all), max_structs, v1, again, true);
  }
  in.sections = std::move(v1);
  return DecodeError::none;
}

// A cursor over one section's structs, Skip structs left out (a hole is re-derived from clocks).
class Stream {
 public:
  virtual ~Stream() = default;
  // Moves to the next struct; false at the end of the section.
  virtual bool next() = 0;
  Block cur;
  bool has = false;
  bool failed = false;
  size_t rank = 0;  // ties on a clock go to the lower rank: the prior state before the update
  uint32_t input = 0;
};

// Reads with the decoder it is given (the input's front-to-back one) or with its own copy.
template <typename D>
class SectionStream final : public Stream {
 public:
  SectionStream(const Section& s, D* shared, const D* start)
      : own_(start != nullptr ? *start : D()), d_(start != nullptr ? &own_ : shared), left_(s.structs),
        client_(s.client), clock_(s.clock) {
    d_->trust();  // the first pass checked these bytes
  }
  bool next() override {
    while (left_ > 0) {
      --left_;
      if (!read_block(*d_, client_, clock_, scratch_, cur)) {
        failed = true;
        break;
      }
      clock_ += cur.length;
      if (cur.kind != BlockKind::skip) return has = true;
    }
    return has = false;
  }

 private:
  D own_;
  D* d_;
  uint64_t left_;
  uint64_t client_;
  uint64_t clock_;
  std::vector<uint8_t> scratch_;
};

// Writes one client's section: the struct count (unknown until the end) goes in front of the
// structs, so room for its largest possible encoding is kept and closed up afterwards.
class SectionWriter {
 public:
  SectionWriter(std::vector<uint8_t>& out, uint64_t client, uint64_t max_structs, bool keep_flags)
      : out_(out), w_(out), header_(out.size()), reserved_(var_uint_size(max_structs)), keep_flags_(keep_flags) {
    out_.resize(out_.size() + reserved_);
    w_.write_var_uint(client);
  }

  void start(uint64_t clock) { w_.write_var_uint(clock); }

  // Adjacent GC structs merge when the second did not simply follow the first in one input,
  // as the reference merge does.
  void put(const Block& b, bool may_merge) {
    merged_ = false;
    if (b.kind == BlockKind::gc) {
      if (gc_pending_ && may_merge) {
        gc_len_ += b.length;
        merged_ = true;
        return;
      }
      flush();
      gc_pending_ = true;
      gc_len_ = b.length;
      return;
    }
    flush();
    write_block_v1(w_, b, keep_flags_);
    ++count_;
  }

  void hole(uint64_t len) {
    flush();
    w_.write_u8(10);
    w_.write_var_uint(len);
    ++count_;
    merged_ = false;
  }

  bool last_merged() const { return merged_; }

  void finish() {
    flush();
    uint8_t head[10];
    size_t n = 0;
    for (uint64_t v = count_;; v >>= 7) {
      head[n++] = static_cast<uint8_t>((v & 0x7F) | (v >= 0x80 ? 0x80 : 0));
      if (v < 0x80) break;
    }
    size_t body = out_.size() - header_ - reserved_;
    if (n < reserved_) {
      std::memmove(out_.data() + header_ + n, out_.data() + header_ + reserved_, body);
      out_.resize(header_ + n + body);
    }
    std::memcpy(out_.data() + header_, head, n);
  }

 private:
  void flush() {
    if (!gc_pending_) return;
    w_.write_u8(0);
    w_.write_var_uint(gc_len_);
    ++count_;
    gc_pending_ = false;
  }

  std::vector<uint8_t>& out_;
  Writer w_;
  size_t header_;
  size_t reserved_;
  bool keep_flags_;
  uint64_t count_ = 0;
  bool gc_pending_ = false;
  uint64_t gc_len_ = 0;
  bool merged_ = false;
};

// Which of two inputs wins a tie on a clock. The reference merge keeps its two update readers in
// one list that it re-sorts (stably) by their next struct, higher client first, then lower
// clock, every time it looks for the next struct to write; a tie keeps the order the last sort
// left. Following the same order makes the result byte-identical to it in nearly every case;
// either choice gives the same document. Used when both inputs list their clients once each,
// in descending order.
struct PairOrder {
  struct Head {
    bool present = false;
    uint64_t client = 0;
    uint64_t clock = 0;
    bool gc = false;
  };
  uint32_t first = 0;  // the input that sorts first
  Head next[2];        // per input, its first struct after the current client's section

  static bool before(const Head& a, const Head& b) {
    return a.client != b.client ? a.client > b.client : a.clock < b.clock;
  }
  void sort(const Head& h0, const Head& h1) {
    if (!h0.present || !h1.present) return;
    if (before(h0, h1)) {
      first = 0;
    } else if (before(h1, h0)) {
      first = 1;
    } else if (h0.gc != h1.gc) {
      first = 1 - first;  // its comparator calls either kind "first" on a tie: the sort swaps them
    }
  }
};

// Merges the sections of one client. Each step takes the section that continues exactly where
// the output stands (the reference merge keeps reading one input while it is contiguous), else
// the struct with the lowest clock; what is already covered is dropped, a partial overlap is
// cut, and a hole becomes a Skip. Where one input has a GC and the other an item at the same
// clock, the GC wins: it is the same deleted content, and unlike the item it depends on nothing
// (an item whose parent is missing would hold the whole client back).
bool merge_client(std::vector<std::unique_ptr<Stream>>& streams, SectionWriter& out, uint64_t client,
                  PairOrder* order, uint64_t floor) {
  auto later = [](const Stream* a, const Stream* b) {
    if (a->cur.clock != b->cur.clock) return a->cur.clock > b->cur.clock;
    bool a_gc = a->cur.kind == BlockKind::gc;
    bool b_gc = b->cur.kind == BlockKind::gc;
    if (a_gc != b_gc) return b_gc;
    return a->rank > b->rank;
  };
  std::vector<Stream*> heap;
  for (auto& s : streams) {
    if (s->next()) heap.push_back(s.get());
    if (s->failed) return false;
  }
  std::make_heap(heap.begin(), heap.end(), later);
  auto pop = [&]() {
    std::pop_heap(heap.begin(), heap.end(), later);
    Stream* s = heap.back();
    heap.pop_back();
    return s;
  };
  auto push = [&](Stream* s) {
    heap.push_back(s);
    std::push_heap(heap.begin(), heap.end(), later);
  };
  // Pair mode: at most one stream per input, chosen by the emulated reader order.
  Stream* by_input[2] = {nullptr, nullptr};
  if (order != nullptr)
    for (auto& s : streams) by_input[s->input] = s.get();
  auto head = [&](uint32_t i) {
    Stream* s = by_input[i];
    if (s != nullptr && s->has) return PairOrder::Head{true, client, s->cur.clock, s->cur.kind == BlockKind::gc};
    return order->next[i];
  };
  auto pick_pair = [&]() -> Stream* {
    order->sort(head(0), head(1));
    Stream* a = by_input[order->first];
    Stream* b = by_input[1 - order->first];
    if (a == nullptr || !a->has) return (b != nullptr && b->has) ? b : nullptr;
    if (b == nullptr || !b->has) return a;
    if (a->cur.clock != b->cur.clock) return b->cur.clock < a->cur.clock ? b : a;
    bool a_gc = a->cur.kind == BlockKind::gc;
    bool b_gc = b->cur.kind == BlockKind::gc;
    return (b_gc && !a_gc) ? b : a;
  };

  // Below floor nothing is written: structs that end there are dropped, one across it is cut.
  Stream* prev = nullptr;
  bool started = false;
  uint64_t pos = floor;
  const bool dropping = floor > 0;
  for (;;) {
    Stream* s = nullptr;
    bool plain_follow = false;
    if (prev != nullptr && prev->has && prev->cur.clock == pos) {
      s = prev;
      plain_follow = !out.last_merged();
    } else if (order != nullptr) {
      prev = nullptr;
      while ((s = pick_pair()) != nullptr && (started || dropping) && s->cur.end() <= pos) {
        s->next();
        if (s->failed) return false;
      }
    } else {
      if (prev != nullptr && prev->has) push(prev);
      prev = nullptr;
      while (!heap.empty()) {
        Stream* t = pop();
        if ((started || dropping) && t->cur.end() <= pos) {
          if (t->next()) push(t);
          if (t->failed) return false;
          continue;
        }
        s = t;
        break;
      }
    }
    if (s == nullptr) break;
    Block& b = s->cur;
    if (!started) {
      if (b.clock < pos) b.cut_front(pos - b.clock);
      started = true;
      pos = b.clock;
      out.start(pos);
    } else if (b.clock > pos) {
      out.hole(b.clock - pos);
      pos = b.clock;
    } else if (b.clock < pos) {
      b.cut_front(pos - b.clock);
    }
    out.put(b, !plain_follow);
    pos = b.end();
    prev = s;
    s->next();
    if (s->failed) return false;
  }
  if (order != nullptr) order->sort(head(0), head(1));
  return true;
}

// Where a section lives: which input, which of its sections.
struct SectionRef {
  uint64_t client;
  uint32_t input;
  size_t index;
};

// A stream over run `index` of an input. In order, the input's decoder first reads past the
// runs before it (those of clients no input has structs for: Skip-only runs).
template <typename D>
std::unique_ptr<Stream> open_stream(Input& in, size_t index, uint64_t& structs, bool& failed) {
  auto& sec = std::get<Sections<D>>(in.sections);
  const Section& run = sec.runs[index];
  structs += run.structs;
  if (!in.in_order) return std::make_unique<SectionStream<D>>(run, nullptr, &sec.starts[index]);
  std::vector<uint8_t> scratch;
  Block b;
  sec.reader.trust();
  for (; sec.next_run <= index; ++sec.next_run) {
    const Section& r = sec.runs[sec.next_run];
    D& d = sec.reader;
    d.rest().read_var_uint();
    d.read_client();
    d.rest().read_var_uint();
    if (sec.next_run == index) break;
    uint64_t clock = r.clock;
    for (uint64_t j = 0; j < r.structs && d.ok(); ++j) {
      if (read_block(d, r.client, clock, scratch, b)) clock += b.length;
    }
  }
  ++sec.next_run;
  failed = !sec.reader.ok();
  return std::make_unique<SectionStream<D>>(run, &sec.reader, nullptr);
}

// The union of the delete sets: per client (descending) the ranges by clock, overlapping or
// touching ranges joined. Empty ranges delete nothing and are dropped (the reference library
// cannot even re-encode one it has to keep pending).
void write_delete_set(Writer& w, std::vector<DeleteRange>& ranges) {
  ranges.erase(std::remove_if(ranges.begin(), ranges.end(), [](const DeleteRange& r) { return r.len == 0; }),
               ranges.end());
  std::stable_sort(ranges.begin(), ranges.end(), [](const DeleteRange& a, const DeleteRange& b) {
    return a.client != b.client ? a.client > b.client : a.clock < b.clock;
  });
  size_t kept = 0;
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (kept > 0) {
      DeleteRange& left = ranges[kept - 1];
      const DeleteRange& right = ranges[i];
      if (left.client == right.client && left.clock + left.len >= right.clock) {
        left.len = std::max(left.len, right.clock + right.len - left.clock);
        continue;
      }
    }
    ranges[kept++] = ranges[i];
  }
  ranges.resize(kept);
  uint64_t n_clients = 0;
  for (size_t i = 0; i < ranges.size(); ++i)
    if (i == 0 || ranges[i].client != ranges[i - 1].client) ++n_clients;
  w.write_var_uint(n_clients);
  for (size_t i = 0; i < ranges.size();) {
    size_t j = i;
    while (j < ranges.size() && ranges[j].client == ranges[i].client) ++j;
    w.write_var_uint(ranges[i].client);
    w.write_var_uint(j - i);
    for (; i < j; ++i) {
      w.write_var_uint(ranges[i].clock);
      w.write_var_uint(ranges[i].len);
    }
  }
}

// Per client, the clock below which nothing is written (absent: 0).
using Floors = std::vector<std::pair<uint64_t, uint64_t>>;

uint64_t floor_of(const Floors& floors, uint64_t client) {
  auto it = std::lower_bound(floors.begin(), floors.end(), client,
                             [](const std::pair<uint64_t, uint64_t>& f, uint64_t c) { return f.first < c; });
  return it != floors.end() && it->first == client ? it->second : 0;
}

Result<std::vector<uint8_t>> fold(std::span<const uint8_t> prior, std::span<const uint8_t> update, const Floors& floors) {
  // Two inputs at most; Input holds views into the caller's buffers.
  Input inputs[2];
  size_t n_inputs = 0;
  std::vector<DeleteRange> deletes;
  if (!prior.empty()) {
    DecodeError e = decode_input(prior, inputs[n_inputs], deletes);
    if (e != DecodeError::none) return fail("prior state decode: " + std::string(describe(e)));
    ++n_inputs;
  }
  {
    DecodeError e = decode_input(update, inputs[n_inputs], deletes);
    if (e != DecodeError::none) return fail("update decode: " + std::string(describe(e)));
    ++n_inputs;
  }

  // Sections by client, higher ids first; within a client the prior state's come first.
  std::vector<SectionRef> refs;
  for (uint32_t i = 0; i < n_inputs; ++i) {
    std::visit([&](const auto& sections) {
      for (size_t k = 0; k < sections.runs.size(); ++k) {
        const Section& r = sections.runs[k];
        if (r.holds_struct && r.last_end > floor_of(floors, r.client)) refs.push_back(SectionRef{r.client, i, k});
      }
    }, inputs[i].sections);
  }
  std::stable_sort(refs.begin(), refs.end(), [](const SectionRef& a, const SectionRef& b) { return a.client > b.client; });
  uint64_t n_clients = 0;
  for (size_t i = 0; i < refs.size(); ++i)
    if (i == 0 || refs[i].client != refs[i - 1].client) ++n_clients;

  // Version 1 output is about as long as version 1 input; version 2 packs tighter.
  size_t estimate = 16;
  for (size_t i = 0; i < n_inputs; ++i) estimate += inputs[i].v2 ? 2 * inputs[i].size : inputs[i].size;
  std::vector<uint8_t> out;
  out.reserve(estimate);
  Writer w(out);
  w.write_var_uint(n_clients);
  // Per input its sections' (client, first clock), to follow the reference merge's reader order.
  std::vector<PairOrder::Head> heads[2];
  bool pair_mode = n_inputs == 2 && inputs[0].in_order && inputs[1].in_order;
  for (uint32_t i = 0; i < n_inputs && pair_mode; ++i) {
    std::visit([&](const auto& sections) {
      for (const Section& r : sections.runs)
        if (r.holds_struct) heads[i].push_back(PairOrder::Head{true, r.client, r.first_clock, r.first_gc});
    }, inputs[i].sections);
  }
  PairOrder order;
  size_t next_head[2] = {0, 0};
  std::vector<std::unique_ptr<Stream>> streams;
  for (size_t i = 0; i < refs.size();) {
    uint64_t client = refs[i].client;
    streams.clear();
    uint64_t structs = 0;
    for (; i < refs.size() && refs[i].client == client; ++i) {
      Input& in = inputs[refs[i].input];
      bool failed = false;
      streams.push_back(in.v2 ? open_stream<V2Decoder>(in, refs[i].index, structs, failed)
                              : open_stream<V1Decoder>(in, refs[i].index, structs, failed));
      if (failed) return fail("update decode: " + std::string(describe(DecodeError::unknown_struct)));
      streams.back()->rank = streams.size() - 1;
      streams.back()->input = refs[i].input;
    }
    if (pair_mode) {
      for (uint32_t k = 0; k < 2; ++k) {
        while (next_head[k] < heads[k].size() && heads[k][next_head[k]].client >= client) ++next_head[k];
        order.next[k] = next_head[k] < heads[k].size() ? heads[k][next_head[k]] : PairOrder::Head{};
      }
    }
    // Every struct may be preceded by a hole: twice the declared structs bounds the count.
    // A lone update is re-encoded as the reference returns it, unchanged; a merge of two writes
    // items as the reference's merge re-encodes them.
    SectionWriter section(out, client, 2 * structs + 1, n_inputs == 1);
    if (!merge_client(streams, section, client, pair_mode ? &order : nullptr, floor_of(floors, client))) {
      return fail("update decode: " + std::string(describe(DecodeError::unknown_struct)));
    }
    section.finish();
  }
  write_delete_set(w, deletes);
  return out;
}

}  // namespace

Result<std::vector<uint8_t>> fold_updates(std::span<const uint8_t> prior, std::span<const uint8_t> update) {
  return fold(prior, update, {});
}

Result<std::vector<uint8_t>> update_since(std::span<const uint8_t> state, std::span<const uint8_t> earlier) {
  Floors floors;
  if (!earlier.empty()) {
    Input in;
    std::vector<DeleteRange> ignored;
    DecodeError e = decode_input(earlier, in, ignored);
    if (e != DecodeError::none) return fail("prior state decode: " + std::string(describe(e)));
    // As the reference reads a state vector from an update: a client's first run counts from
    // clock 0 up to its first hole; a later run of the same client replaces it.
    std::visit([&](const auto& sections) {
      for (const Section& r : sections.runs) {
        auto it = std::find_if(floors.begin(), floors.end(), [&](const auto& f) { return f.first == r.client; });
        if (it != floors.end()) it->second = r.covered;
        else floors.emplace_back(r.client, r.covered);
      }
    }, in.sections);
    std::sort(floors.begin(), floors.end());
  }
  return fold({}, state, floors);
}

Result<std::vector<uint8_t>> apply_update(const std::optional<std::vector<uint8_t>>& prior,
                                          std::span<const uint8_t> update) {
  std::span<const uint8_t> p;
  if (prior) p = std::span<const uint8_t>(prior->data(), prior->size());
  return fold_updates(p, update);
}

}  // namespace velbrin::sync::yjs
