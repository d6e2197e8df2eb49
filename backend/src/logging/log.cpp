#include "logging/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/sinks/dist_sink.h>

#include "files/private_mode.h"

namespace velbrin::logging {

namespace {

struct Registry {
  std::mutex mu;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::shared_ptr<spdlog::sinks::stdout_sink_mt> out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  bool file_set = false;

  Registry() { sinks->add_sink(out); }
};

Registry& registry() {
  static Registry* r = new Registry();  // lives for the whole process, also during static teardown
  return *r;
}

}  // namespace

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  Registry& r = registry();
  std::lock_guard lk(r.mu);
  if (auto it = r.loggers.find(target); it != r.loggers.end()) return it->second;
  auto l = std::make_shared<spdlog::logger>(std::string(target), r.sinks);
  l->set_level(spdlog::level::info);
  l->set_pattern("%Y-%m-%dT%H:%M:%S%z %l [%n] %v");
  // Every line reaches the file at once: the log is small (info and above) and a killed
  // process must not take its last lines with it.
  l->flush_on(spdlog::level::info);
  r.loggers.emplace(std::string(target), l);
  return l;
}

bool set_log_file(const std::filesystem::path& dir, std::string_view file_name) {
  Registry& r = registry();
  std::lock_guard lk(r.mu);
  if (r.file_set) return true;
  try {
    if (!files::make_private_dirs(dir)) return false;
    // The log tells what the program did with the writing (page ids, dates, file paths): each
    // file, also each one a rotation starts, is owner-only before its first line.
    spdlog::file_event_handlers owner_only;
    owner_only.before_open = [](const spdlog::filename_t& name) {
      const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, files::kPrivateFileMode);
      if (fd >= 0) ::close(fd);
      (void)files::make_file_private(name);
    };
    owner_only.after_open = [](const spdlog::filename_t&, std::FILE* f) {
      (void)::fchmod(::fileno(f), files::kPrivateFileMode);
    };
    auto file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>((dir / std::string(file_name)).string(),
                                                                      5 * 1024 * 1024, 3, false, owner_only);
    r.sinks->add_sink(file);
    r.file_set = true;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void set_stdout_enabled(bool enabled) {
  Registry& r = registry();
  std::lock_guard lk(r.mu);
  r.sinks->remove_sink(r.out);
  if (enabled) r.sinks->add_sink(r.out);
}

}  // namespace velbrin::logging
