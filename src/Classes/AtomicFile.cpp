/*
 * Replaces a file through a uniquely named temporary beside it: write all bytes, set the mode,
 * fsync, close, rename over the target, then fsync the folder. Each failure up to the rename
 * removes the temporary and throws with the errno and the target's name.
 */
#include "Classes/AtomicFile.h"

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>
#include <sys/stat.h>
#include <vector>

namespace {

[[noreturn]] void ThrowErrno(int iError, const std::string& iFilename)
{
  throw std::system_error(iError, std::generic_category(), iFilename);
}

}  // namespace

void WriteFileAtomically(const std::string& iFilename, std::string_view iBytes, mode_t iMode)
{
  std::string tempName = iFilename + ".XXXXXX";
  // mkostemp rewrites the six X's in place, so it needs a writable NUL-terminated buffer; the
  // final name is copied back afterwards.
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
  // write may take fewer bytes than asked, so the loop advances by what it took; EINTR is retried.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fchmod(fd, iMode) != 0) fail(errno);
  if (::fsync(fd) != 0) fail(errno);
  if (::close(fd) != 0) {
    int error = errno;
    ::unlink(tempName.c_str());
    ThrowErrno(error, iFilename);
  }
  if (::rename(tempName.c_str(), iFilename.c_str()) != 0) {
    int error = errno;
    ::unlink(tempName.c_str());
    ThrowErrno(error, iFilename);
  }
  // Make the rename itself durable; a folder that cannot be synced is no error.
  std::string folder = iFilename.substr(0, iFilename.find_last_of('/') + 1);
  int dirFd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
}
