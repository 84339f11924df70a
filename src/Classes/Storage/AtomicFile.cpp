/*
 * Replaces a file atomically. The target path is first resolved through its links, and the bytes
 * go to a unique temporary file beside it. That file gets the permission bits, is flushed, closed
 * and renamed over the target, and then the folder is synced. A failure up to and including the
 * rename removes the temporary file and throws a system_error naming the caller's filename.
 */
#include "Classes/Storage/AtomicFile.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <unistd.h>
#include <sys/stat.h>
#include <vector>

namespace {

[[noreturn]] void ThrowErrno(int iError, const std::string& iFilename)
{
  throw std::system_error(iError, std::generic_category(), iFilename);
}

// The file a chain of symbolic links ends at (iFilename itself when it is no
// link). A relative link target counts from the link's own folder.
std::string FollowLinks(const std::string& iFilename)
{
  namespace fs = std::filesystem;
  fs::path path(iFilename);
  // At most 40 links are followed; a longer chain throws ELOOP, as a link cycle would.
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    // An error from symlink_status, such as a missing path, counts as no link, so a target that
    // does not exist yet is returned as it is.
    if (!fs::is_symlink(fs::symlink_status(path, ec)))
      return path.string();
    const fs::path target = fs::read_symlink(path, ec);
    if (ec) ThrowErrno(ec.value(), iFilename);
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  ThrowErrno(ELOOP, iFilename);
}

}  // namespace

mode_t DefaultNewFileMode()
{
  // 022 applies when /proc/self/status is unreadable or has no Umask line; umask 027 gives 0666 &
  // ~027 = 0640.
  mode_t mask = 022;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("Umask:"))
      mask = static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
  return 0666 & ~mask;
}

void WriteFileAtomically(const std::string& iFilename, std::string_view iBytes, mode_t iNewFileMode)
{
  const std::string target = FollowLinks(iFilename);
  struct stat existing {};
  // Only an existing regular file passes on its bits, including setuid, setgid and sticky; a
  // failed stat or any other kind of file uses iNewFileMode.
  const mode_t mode =
      ::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode) ? (existing.st_mode & 07777) : iNewFileMode;

  std::string tempName = target + ".XXXXXX";
  std::vector<char> pattern(tempName.begin(), tempName.end());
  pattern.push_back('\0');
  int fd = mkostemp(pattern.data(), O_CLOEXEC);  // created 0600
  if (fd < 0) ThrowErrno(errno, iFilename);
  tempName.assign(pattern.data());

  auto fail = [&](int iError) {
    ::close(fd);
    ::unlink(tempName.c_str());
    ThrowErrno(iError, iFilename);
  };

  const char* p = iBytes.data();
  size_t left = iBytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fchmod(fd, mode) != 0) fail(errno);
  if (::fsync(fd) != 0) fail(errno);
  // A failing close can carry a delayed write error, so it too stops before the rename.
  if (::close(fd) != 0) {
    int error = errno;
    ::unlink(tempName.c_str());
    ThrowErrno(error, iFilename);
  }
  if (::rename(tempName.c_str(), target.c_str()) != 0) {
    int error = errno;
    ::unlink(tempName.c_str());
    ThrowErrno(error, iFilename);
  }
  // Make the rename itself durable; a folder that cannot be synced is no error.
  std::string folder = target.substr(0, target.find_last_of('/') + 1);
  // A name without a slash gives npos + 1 = 0 and an empty folder, so the current folder is
  // synced.
  int dirFd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
}
