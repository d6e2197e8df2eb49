// The remembered unlock key: one process-wide slot holding the key that currently opens this
// device's database file, for the account-lock follower. Written after every successful unlock and
// change of the file's form; emptied after a decrypt. The replaced text is wiped before its memory
// is released.
//
//   account_lock::remember_unlock_key(passphrase);     // or std::nullopt to empty it
//   auto k = account_lock::remembered_unlock_key();    // a copy, or nothing
#pragma once

#include <optional>
#include <string>

namespace velbrin::account_lock {

void remember_unlock_key(const std::optional<std::string>& key);
std::optional<std::string> remembered_unlock_key();

}  // namespace velbrin::account_lock
