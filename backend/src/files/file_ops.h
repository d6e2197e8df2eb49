// The file-system calls a durable write is made of, behind one small interface so that tests can
// fail or cut short any one of them. Each call answers 0 or the errno value of its failure; the
// real form (the default everywhere) is a thin layer over the POSIX calls of the same names.
//
//   files::FileOps& ops = files::real_file_ops();
//   int fd = -1;
//   if (int err = ops.create(path, 0600, fd)) return err;   // the name must be free
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

namespace velbrin::files {

class FileOps {
 public:
  virtual ~FileOps() = default;

  // Creates a file that must not exist yet, open for writing, with the permission bits `mode`
  // (less the process umask); with `exact_mode` the bits are then set to `mode` exactly.
  virtual int create(const std::filesystem::path& path, unsigned mode, bool exact_mode, int& fd) = 0;
  // One write(2) of at most 1 MiB: `written` is how many bytes went out (possibly fewer
  // than asked).
  virtual int write(int fd, std::span<const std::uint8_t> bytes, std::size_t& written) = 0;
  // Flushes the open file's data and metadata to the disk.
  virtual int sync(int fd) = 0;
  virtual int close(int fd) = 0;
  // Flushes the named file (opened read-only for the purpose).
  virtual int sync_path(const std::filesystem::path& path) = 0;
  // Replaces `to` by `from` in one atomic step.
  virtual int rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Makes the creations, renames and removals inside the folder durable.
  virtual int sync_folder(const std::filesystem::path& dir) = 0;
  virtual int remove(const std::filesystem::path& path) = 0;
};

// The operating system's calls; one shared instance, safe to use from any thread.
FileOps& real_file_ops();

}  // namespace velbrin::files
