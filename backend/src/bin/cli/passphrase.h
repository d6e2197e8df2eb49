// Reading the passphrase of an encrypted database from standard input. On a terminal the typed
// characters are not echoed, and the terminal's echo comes back on every way out of the read: the
// line read, end of input, a read error, and Ctrl-C or another ending signal (the handler puts the
// saved settings back before the signal ends the program). Input from a pipe or a file is read the
// same way, one line.
//
//   auto line = bin::cli::read_passphrase_line();      // "failed to read passphrase: {}"
//   key(conn, text::trim(line->view()));               // the buffer is wiped when `line` goes
//
// The bytes are read one at a time straight from the file descriptor, so no stdio buffer keeps a
// copy, and every buffer that held them is overwritten with zeros before it is freed.
#pragma once

#include <cstddef>
#include <string_view>

#include "error/error.h"

namespace velbrin::bin::cli {

// A growable byte buffer that wipes its storage when it grows and when it is destroyed.
class SecretText {
 public:
  SecretText() = default;
  SecretText(SecretText&& o) noexcept;
  SecretText& operator=(SecretText&& o) noexcept;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText();

  void push_back(char c);
  std::string_view view() const { return {data_, size_}; }
  // Overwrites the bytes with zeros and empties the buffer.
  void wipe();

 private:
  void release();
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Reads one line from standard input (its line end, LF or CR LF, stays in the text); end of input
// ends the line. Echo is off meanwhile when standard input is a terminal.
[[nodiscard]] Result<SecretText> read_passphrase_line();

}  // namespace velbrin::bin::cli
