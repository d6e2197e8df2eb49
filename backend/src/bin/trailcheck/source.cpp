/*
 * Decides whether the engine can open the audited file where it lies or needs a private copy.
 * Source::prepare() turns the argument into a file name, looks at the file and its companions, and
 * reads the header only when there is no log. The Source it returns holds the path for the engine
 * and owns the copy's folder, so it has to live as long as the engine reads from there. The URI
 * parsing follows the engine's rules, because a different reading would inspect one file while the
 * engine opens another.
 */
#include "source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

namespace trailcheck {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNotRegular = "not a regular file";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes one part of a URI as the engine does; "%00" drops the rest of the part.
std::string decode(std::string_view part) {
  std::string out;
  for (size_t i = 0; i < part.size(); ++i) {
    // An escape needs both digits inside the part; otherwise the percent sign stays as it is. In
    // "lodrane%2Edb" the digits give 2 * 16 + 14 = 46, a dot.
    if (part[i] == '%' && i + 2 < part.size() && hex_value(part[i + 1]) >= 0 && hex_value(part[i + 2]) >= 0) {
      const char octet = static_cast<char>(hex_value(part[i + 1]) * 16 + hex_value(part[i + 2]));
      if (octet == 0) break;
      out += octet;
      i += 2;
    } else {
      out += part[i];
    }
  }
  return out;
}

// The value of one query parameter, decoded; empty when absent.
std::string query_value(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const size_t eq = pair.find('=');
    // The key is decoded before it is compared, so "m%6Fde=memory" counts as mode; a pair without
    // "=" is passed over.
    if (eq != std::string_view::npos && decode(pair.substr(0, eq)) == key) return decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

// Escapes whatever could act as URI syntax, so a "?" in a folder or file name does not start a
// query: 0x3F gives kHex[3] and kHex[15], hence "%3F".
std::string uri_encode(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// What a path names; Unknown when it cannot be looked at (the engine then fails on it itself).
enum class Kind { Missing, Unknown, Regular, Other };

Kind kind_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT ? Kind::Missing : Kind::Unknown;
  return S_ISREG(st.st_mode) ? Kind::Regular : Kind::Other;
}

// Opens a path for reading without ever blocking on it, and only when it is a regular file
// (checked again on the open descriptor, so nothing swapped in between is read).
int open_regular(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    // Set after close(), which may change errno; prepare() tells a refused file type from a failed
    // open by this value.
    errno = EINVAL;
    return -1;
  }
  return fd;
}

// Whether the file starts with a database header whose read version asks for write-ahead logging.
bool wal_mode_header(int fd) {
  unsigned char header[20];
  if (::pread(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) return false;
  return std::memcmp(header, "SQLite format 3", 16) == 0 && header[19] == 2;
}

bool copy_file(int from, const fs::path& to, std::string* error) {
  const Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.get() < 0) {
    *error = std::strerror(errno);
    return false;
  }
  char buf[1 << 16];
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(from, buf, sizeof buf, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = std::strerror(errno);
      return false;
    }
    if (n == 0) return true;
    // write() may take less than it was given: after 40000 of 65536 bytes the next call sends the
    // remaining 25536 from buf + 40000.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        *error = std::strerror(errno);
        return false;
      }
      done += w;
    }
    offset += n;
  }
}

}  // namespace

std::optional<FileName> engine_file_name(const std::string& argument) {
  FileName name;
  if (!argument.starts_with("file:")) {
    if (argument.empty() || argument == ":memory:") return std::nullopt;
    name.path = argument;
    return name;
  }
  name.is_uri = true;
  std::string_view rest = std::string_view(argument).substr(5);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    if (!authority.empty() && authority != "localhost") return std::nullopt;
    rest.remove_prefix(authority.size());
  }
  rest = rest.substr(0, rest.find('#'));
  const size_t question = rest.find('?');
  name.path = decode(rest.substr(0, question));
  // Kept raw, since decoding it before the split would turn an escaped "&" into a separator.
  if (question != std::string_view::npos) name.query = std::string(rest.substr(question + 1));
  if (name.path.empty() || name.path == ":memory:" || query_value(name.query, "mode") == "memory") return std::nullopt;
  return name;
}

// Owns the folder of the copy; removal errors are swallowed because a destructor must not throw.
struct Source::PrivateCopy {
  fs::path dir;
  ~PrivateCopy() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Defined here because the unique_ptr member needs a complete PrivateCopy to delete it. A move
// hands the folder over, so the emptied Source removes nothing.
Source::Source() = default;
Source::Source(Source&&) noexcept = default;
Source& Source::operator=(Source&&) noexcept = default;
Source::~Source() = default;

std::optional<Source> Source::prepare(const std::string& argument, std::string* error) {
  Source source;
  source.engine_path_ = argument;
  const auto name = engine_file_name(argument);
  if (!name) return source;

  // Stat first: opening a named pipe would wait for a writer that never comes.
  const Kind kind = kind_of(name->path);
  if (kind == Kind::Other) {
    *error = kNotRegular;
    return std::nullopt;
  }
  if (kind != Kind::Regular) return source;  // missing or out of reach: the engine says so
  const Fd file(open_regular(name->path));
  if (file.get() < 0) {
    if (errno != EINVAL) return source;
    *error = kNotRegular;
    return std::nullopt;
  }

  // The engine names the companions after the file's resolved path.
  std::error_code ec;
  const fs::path resolved = fs::canonical(name->path, ec);
  if (ec) return source;
  const std::string wal_name = resolved.string() + "-wal";
  const Kind wal = kind_of(wal_name);
  const Kind shm = kind_of(resolved.string() + "-shm");
  for (const auto& [k, suffix] : {std::pair{wal, "-wal"}, std::pair{shm, "-shm"}}) {
    if (k == Kind::Other) {
      *error = resolved.filename().string() + suffix + " is " + kNotRegular;
      return std::nullopt;
    }
  }
  const bool has_wal = wal == Kind::Regular;
  const bool both = has_wal && shm == Kind::Regular;
  // Read in place when both companions exist, or when there is no log and the header does not ask
  // for one. A log without its index is copied along with the file; a header that asks for a log
  // where none exists means copying the file alone. A companion that cannot be looked at counts as
  // absent.
  if (both || (!has_wal && !wal_mode_header(file.get()))) return source;

  // A folder of our own (mode 0700) under the temporary directory; the copies inside are 0600.
  const fs::path tmp = fs::temp_directory_path(ec);
  std::string tmpl = ec ? std::string() : (fs::absolute(tmp, ec) / "trailcheck-XXXXXX").string();
  if (ec || !::mkdtemp(tmpl.data())) {
    *error = std::string("cannot make a private copy: ") + std::strerror(ec ? ec.value() : errno);
    return std::nullopt;
  }
  // Owned from here on, so the failing returns below also remove the folder with whatever was
  // copied.
  source.copy_ = std::make_unique<PrivateCopy>();
  source.copy_->dir = tmpl;
  // The file name is kept and "-wal" is appended to it below, since the engine finds the log by
  // that name. The index is not copied, because the engine rebuilds it from the log.
  const fs::path copy = source.copy_->dir / resolved.filename();
  std::string why;
  bool copied = copy_file(file.get(), copy, &why);
  if (copied && has_wal) {
    const Fd wal_file(open_regular(wal_name));
    copied = wal_file.get() >= 0 ? copy_file(wal_file.get(), copy.string() + "-wal", &why)
                                 : (why = std::strerror(errno), false);
  }
  if (!copied) {
    *error = "cannot make a private copy: " + why;
    return std::nullopt;
  }
  // A URI argument stays a URI so that its query still reaches the engine. The plain form is an
  // absolute path, so it cannot begin with "file:" and be taken for one.
  source.engine_path_ = name->is_uri ? "file:" + uri_encode(copy.string()) + (name->query.empty() ? "" : "?" + name->query)
                                     : copy.string();
  return source;
}

}  // namespace trailcheck
