/*
 * Keeps the command rows in one hash map: add() fills it, and find() hands out pointers into it.
 * The length limits hold on both sides, so find() can turn away a name of the wrong size without
 * hashing it.
 */
#include "dispatch/table.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace velbrin::dispatch {

void CommandTable::add(std::string name, Mode mode, Wrapper run) {
  if (name.size() < kMinNameLength || name.size() > kMaxNameLength || rows_.contains(name)) {
    std::fprintf(stderr, "command table: bad or repeated command name `%s`\n", name.c_str());
    std::abort();
  }
  // Copied first, because `name` itself is moved into the row.
  std::string key = name;
  rows_.emplace(std::move(key), Command{std::move(name), mode, std::move(run)});
}

const Command* CommandTable::find(std::string_view name) const {
  if (name.size() < kMinNameLength || name.size() > kMaxNameLength) return nullptr;
  auto it = rows_.find(name);
  // Growing the map does not move its elements, so this pointer survives later add() calls.
  return it == rows_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  out.reserve(rows_.size());
  for (const auto& [k, _] : rows_) out.push_back(k);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace velbrin::dispatch
