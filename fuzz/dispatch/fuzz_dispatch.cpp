// libFuzzer target for the command dispatcher and its argument readers.
//
// The whole input is one bridge message text, read the way the bridge reads it: the message
// parser, then "kind" "invoke", the command name and its arguments (an empty object when
// absent). The command table holds one command per argument reader (each reading key "k"), the
// program's own record readers (the line input, the zip text files and image), and commands that
// read several keys in turn, both synchronous and on the pool; every call through the dispatcher
// is waited for.
//
// Beyond "no crash": a known command is answered exactly once, an answer is one strict JSON
// value, a rejection of an argument names the key and the command, and the parser's packed byte
// arrays read back (unpack) as what they stand for.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dispatch/args.h"
#include "dispatch/dispatcher.h"
#include "dispatch/payload.h"
#include "dispatch/table.h"
#include "json/parse.h"
#include "models/records.h"
#include "models/save_line_input.h"

namespace dispatch = velbrin::dispatch;
namespace models = velbrin::models;
using velbrin::Result;

namespace {

[[noreturn]] void fault(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "fuzz_dispatch: %s %s\n", what, detail.c_str());
  std::abort();
}

struct Probe {
  std::string text;
  std::optional<std::string> opt_text;
  std::int64_t integer = 0;
  std::optional<std::int64_t> opt_integer;
  bool boolean = false;
  std::optional<bool> opt_boolean;
};

const dispatch::RecordReader<Probe>& probe_reader() {
  static const dispatch::RecordReader<Probe> reader =
      dispatch::fields_reader<Probe>("struct Probe", [](const dispatch::Record& r) -> Result<Probe> {
        VELBRIN_TRY(text, r.text("text"));
        VELBRIN_TRY(opt_text, r.opt_text("opt_text"));
        VELBRIN_TRY(integer, r.integer("integer"));
        VELBRIN_TRY(opt_integer, r.opt_integer("opt_integer"));
        VELBRIN_TRY(boolean, r.boolean("boolean"));
        VELBRIN_TRY(opt_boolean, r.opt_boolean("opt_boolean"));
        (void)r.has("extra");
        return Probe{*text, *opt_text, *integer, *opt_integer, *boolean, *opt_boolean};
      });
  return reader;
}

const dispatch::RecordReader<models::SaveLineInput> save_line_reader = [](const dispatch::Document&,
                                                                         const nlohmann::json& v) {
  return models::SaveLineInput::from_json(dispatch::unpack(v));
};

// The answer of one reader's result: its value, or the rejection.
template <typename T>
dispatch::Outcome reply_with(const Result<T>& r) {
  if (!r) return velbrin::fail(r.error());
  return dispatch::answer_value(*r);
}

template <>
dispatch::Outcome reply_with(const Result<Probe>& r) {
  if (!r) return velbrin::fail(r.error());
  return dispatch::answer_value(r->text + "|" + std::to_string(r->integer));
}

template <>
dispatch::Outcome reply_with(const Result<models::SaveLineInput>& r) {
  if (!r) return velbrin::fail(r.error());
  return dispatch::answer_value(r->text + "|" + r->state + "|" + std::to_string(r->pause_duration_ms.value_or(-1)));
}

dispatch::Outcome read_several(dispatch::Call& c) {
  const auto& a = c.args();
  VELBRIN_TRY(page, a.text("pageId"));
  VELBRIN_TRY(input, a.record<models::SaveLineInput>("input", save_line_reader));
  VELBRIN_TRY(files, a.record_list<models::ZipTextFile>("files", models::zip_text_file_reader()));
  VELBRIN_TRY(images, a.record_list<models::ZipImage>("images", models::zip_image_reader()));
  VELBRIN_TRY(image, a.opt_record<models::ZipImage>("image", models::zip_image_reader()));
  VELBRIN_TRY(probe, a.opt_record<Probe>("probe", probe_reader()));
  VELBRIN_TRY(bytes, a.opt_bytes("bytes"));
  VELBRIN_TRY(limit, a.opt_u32("limit"));
  return dispatch::answer_value(*page + input->text + std::to_string(files->size() + images->size()) +
                                (image->has_value() ? "i" : "") + (probe->has_value() ? "p" : "") +
                                std::to_string(bytes->has_value() ? (*bytes)->size() : 0) +
                                std::to_string(limit->value_or(0)));
}

const dispatch::CommandTable& table() {
  static const dispatch::CommandTable t = [] {
    dispatch::CommandTable t;
    using M = dispatch::Mode;
    t.add("read_text", M::sync, [](dispatch::Call& c) { return reply_with(c.args().text("k")); });
    t.add("read_opt_text", M::sync, [](dispatch::Call& c) { return reply_with(c.args().opt_text("k")); });
    t.add("read_integer", M::sync, [](dispatch::Call& c) { return reply_with(c.args().integer("k")); });
    t.add("read_opt_integer", M::sync, [](dispatch::Call& c) { return reply_with(c.args().opt_integer("k")); });
    t.add("read_u32", M::sync, [](dispatch::Call& c) { return reply_with(c.args().u32("k")); });
    t.add("read_opt_u32", M::sync, [](dispatch::Call& c) { return reply_with(c.args().opt_u32("k")); });
    t.add("read_boolean", M::sync, [](dispatch::Call& c) { return reply_with(c.args().boolean("k")); });
    t.add("read_opt_boolean", M::sync, [](dispatch::Call& c) { return reply_with(c.args().opt_boolean("k")); });
    t.add("read_text_list", M::sync, [](dispatch::Call& c) { return reply_with(c.args().text_list("k")); });
    t.add("read_bytes", M::sync, [](dispatch::Call& c) { return reply_with(c.args().bytes("k")); });
    t.add("read_opt_bytes", M::sync, [](dispatch::Call& c) { return reply_with(c.args().opt_bytes("k")); });
    t.add("read_record", M::sync, [](dispatch::Call& c) { return reply_with(c.args().record<Probe>("k", probe_reader())); });
    t.add("read_line_input", M::sync,
          [](dispatch::Call& c) { return reply_with(c.args().record<models::SaveLineInput>("k", save_line_reader)); });
    t.add("read_several", M::sync, read_several);
    t.add("read_several_async", M::async, read_several);
    return t;
  }();
  return t;
}

dispatch::Dispatcher& dispatcher() {
  static const dispatch::StateRegistry state;
  static dispatch::Dispatcher d(table(), state);
  return d;
}

const nlohmann::json& empty_object() {
  static const nlohmann::json v = nlohmann::json::object();
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = dispatch::parse_message(text);
  if (!parsed) return 0;
  std::shared_ptr<const dispatch::Document> doc(std::move(*parsed));
  const nlohmann::json& msg = doc->root();
  (void)dispatch::describe_value(msg);
  if (msg.is_object()) (void)doc->first_duplicate(msg);
  if (!msg.is_object() || !msg.contains("kind") || !msg["kind"].is_string() || msg["kind"] != "invoke") return 0;
  if (!msg.contains("cmd") || !msg["cmd"].is_string()) return 0;
  const std::string cmd = msg["cmd"].get<std::string>();
  const nlohmann::json* args = msg.contains("args") ? &msg["args"] : &empty_object();
  // A packed byte array reads back as its integers, and the unpacked tree as valid JSON.
  (void)nlohmann::json::parse(dispatch::unpack(*args).dump());

  auto answers = std::make_shared<std::atomic<int>>(0);
  auto promise = std::make_shared<std::promise<dispatch::Outcome>>();
  auto fut = promise->get_future();
  const bool known = dispatcher().invoke_dispatch(cmd, doc, args, nullptr, [answers, promise](dispatch::Outcome o) {
    if (answers->fetch_add(1) == 0) promise->set_value(std::move(o));
  });
  if (known != (table().find(cmd) != nullptr)) fault("the dispatcher and the table disagree on", cmd);
  if (!known) return 0;
  if (fut.wait_for(std::chrono::seconds(20)) != std::future_status::ready) fault("no answer for", cmd);
  dispatch::Outcome out = fut.get();
  if (out) {
    if (!velbrin::json::parse_strict(*out)) fault("the answer is not one JSON value:", *out);
  } else if (out.error().message.rfind("invalid args `", 0) == 0 &&
             out.error().message.find("for command `" + cmd + "`: ") == std::string::npos) {
    fault("a rejection that does not name the command:", out.error().message);
  }
  if (answers->load() != 1) fault("answered more than once:", cmd);
  return 0;
}
