// The sync rows whose bodies exist so far: the recovery phrase (a new one, or the stored one) and
// the operation-log counts. The phrase is the user's secret: it goes into the answer and nowhere
// else, and the copies made here are wiped when they go.
#include "sync/register.h"

#include "db/handle.h"
#include "dispatch/call.h"
#include "dispatch/value.h"
#include "op_log/stats.h"
#include "sync/keys.h"

namespace velbrin::sync {

namespace {

using dispatch::Call;
using dispatch::Mode;
using dispatch::Outcome;
using dispatch::answer_value;

Outcome sync_generate_phrase_cmd(Call&) {
  const auto phrase = keys::sync_generate_phrase();
  return answer_value(phrase.str());
}

Outcome sync_reveal_phrase_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  auto g = (*db)->lock();
  if (!g) return fail(g.error());
  auto phrase = keys::load_phrase(g->conn());
  if (!phrase) return fail(phrase.error());
  if (!*phrase) return answer_value(nullptr);
  return answer_value((*phrase)->str());
}

Outcome op_log_stats_cmd(Call& call) {
  VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
  auto g = (*db)->lock();
  if (!g) return fail(g.error());
  auto stats = op_log::stats::collect(g->conn());
  if (!stats) return fail(stats.error());
  return answer_value(op_log::stats::to_json(*stats));
}

}  // namespace

void register_sync_commands(dispatch::CommandTable& t) {
  t.add("sync_generate_phrase", Mode::sync, sync_generate_phrase_cmd);
  t.add("sync_reveal_phrase", Mode::sync, sync_reveal_phrase_cmd);
  t.add("op_log_stats", Mode::sync, op_log_stats_cmd);
}

}  // namespace velbrin::sync
