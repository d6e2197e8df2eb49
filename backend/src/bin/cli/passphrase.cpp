#include "bin/cli/passphrase.h"

#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace velbrin::bin::cli {

SecretText::SecretText(SecretText&& o) noexcept : data_(o.data_), size_(o.size_), capacity_(o.capacity_) {
  o.data_ = nullptr;
  o.size_ = o.capacity_ = 0;
}

SecretText& SecretText::operator=(SecretText&& o) noexcept {
  if (this != &o) {
    release();
    data_ = o.data_;
    size_ = o.size_;
    capacity_ = o.capacity_;
    o.data_ = nullptr;
    o.size_ = o.capacity_ = 0;
  }
  return *this;
}

SecretText::~SecretText() { release(); }

void SecretText::release() {
  if (data_) {
    explicit_bzero(data_, capacity_);
    std::free(data_);
  }
  data_ = nullptr;
  size_ = capacity_ = 0;
}

void SecretText::wipe() { release(); }

void SecretText::push_back(char c) {
  if (size_ == capacity_) {
    const std::size_t grown = capacity_ ? capacity_ * 2 : 128;
    char* fresh = static_cast<char*>(std::malloc(grown));
    if (!fresh) throw std::bad_alloc();
    if (data_) {
      std::memcpy(fresh, data_, size_);
      explicit_bzero(data_, capacity_);
      std::free(data_);
    }
    data_ = fresh;
    capacity_ = grown;
  }
  data_[size_++] = c;
}

namespace {

// The terminal settings to put back, for the signal handler. Set only while echo is off.
termios g_saved_terminal;
volatile sig_atomic_t g_echo_is_off = 0;

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void restore_echo_and_end(int sig) {
  if (g_echo_is_off) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved_terminal);
    g_echo_is_off = 0;
    const char nl = '\n';
    (void)!write(STDERR_FILENO, &nl, 1);
  }
  // Ends the program the way the signal would have: its default action, raised again.
  signal(sig, SIG_DFL);
  raise(sig);
}

// Echo off on the terminal of standard input for as long as it lives; nothing when standard input
// is no terminal.
class EchoOff {
 public:
  EchoOff() {
    if (!isatty(STDIN_FILENO)) return;
    termios t{};
    if (tcgetattr(STDIN_FILENO, &t) != 0) return;
    g_saved_terminal = t;
    struct sigaction sa {};
    sa.sa_handler = restore_echo_and_end;
    sigemptyset(&sa.sa_mask);
    for (int s : kEndingSignals) sigaddset(&sa.sa_mask, s);
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) sigaction(kEndingSignals[i], &sa, &previous_[i]);
    // The handler is in place before echo goes off, so no signal can find it off and unrestorable.
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    t.c_lflag |= ECHONL;
    g_echo_is_off = 1;
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &t) != 0) {
      g_echo_is_off = 0;
      restore_handlers();
      return;
    }
    active_ = true;
  }
  ~EchoOff() {
    if (!active_) return;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved_terminal);
    g_echo_is_off = 0;
    restore_handlers();
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  void restore_handlers() {
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) sigaction(kEndingSignals[i], &previous_[i], nullptr);
  }
  bool active_ = false;
  struct sigaction previous_[std::size(kEndingSignals)] {};
};

}  // namespace

Result<SecretText> read_passphrase_line() {
  EchoOff echo_off;
  SecretText line;
  for (;;) {
    char c = 0;
    const ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      return fail("failed to read passphrase: " + std::string(strerror(err)));
    }
    line.push_back(c);
    if (c == '\n') break;
  }
  return line;
}

}  // namespace velbrin::bin::cli
