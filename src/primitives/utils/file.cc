/*
 * Turns configured paths into cleaned ones and reads, writes or probes the files they name.
 * ReadFile, WriteFile and FileExists first pass their path through ExpandPath, which asks HomeDir
 * for a leading tilde and ends in CleanPath. WriteFile then makes the parent directories and fills
 * a temporary file that it renames onto the target. System call failures while reading or writing
 * come back as errors built from the operation, the path and the errno text.
 */
#include "primitives/utils/file.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace corvane::utils {
namespace {

Error sysError(std::string_view op, std::string_view path, int err) {
  return Errorf("{} {}: {}", op, path, std::strerror(err));
}

// The directory part of a path, cleaned ("." when there is none).
std::string dirOf(std::string_view path) {
  // The slash stays in the part that is cleaned, so "/a" gives "/"; without it the empty rest
  // would become ".".
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return CleanPath(path.substr(0, slash + 1));
}

Status mkdirAll(const std::string& dir, mode_t perm) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(sysError("mkdir", dir, ENOTDIR));
  }
  auto slash = dir.rfind('/');
  // Parents come first: with only /a present, /a/b/c makes /a/b and then itself. A slash at index
  // 0 ends the recursion, as the root needs no making.
  if (slash != std::string::npos && slash > 0) {
    if (auto s = mkdirAll(dir.substr(0, slash), perm); !s) return s;
  }
  if (::mkdir(dir.c_str(), perm) != 0) {
    // Kept at once, because the stat below can overwrite errno.
    int err = errno;
    // Another writer may have made it meanwhile.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(sysError("mkdir", dir, err));
  }
  return Ok();
}

}  // namespace

Result<std::string> HomeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::string(home);
  }
  // sysconf gives -1 when the system names no limit, hence the fixed size as a fallback.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return std::string(found->pw_dir);
  }
  return Fail("home directory unknown: $HOME is not set and the user has no password entry");
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." removes a real element; at the root it vanishes, and at the start of a relative
      // path it stays: "/../a" gives "/a", "a/../../b" gives "../b".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string result = rooted ? "/" : "";
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (k > 0) result += '/';
    result += out[k];
  }
  if (result.empty()) return ".";
  return result;
}

Result<std::string> ExpandPath(std::string_view path) {
  if (path.empty()) return std::string();
  std::string full(path);
  if (path.front() == '~') {
    if (path.size() > 1 && path[1] != '/') {
      return Fail("cannot expand user-specific home dir");
    }
    auto home = HomeDir();
    if (!home) return Fail(home.error());
    // A home of "/" makes "~/x" into "//x" here, which CleanPath reduces to "/x".
    full = *home + std::string(path.substr(1));
  }
  return CleanPath(full);
}

Result<std::string> ReadFile(std::string_view path) {
  auto expanded = ExpandPath(path);
  if (!expanded) return Fail(expanded.error());
  int fd = ::open(expanded->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(sysError("open", *expanded, errno));
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(sysError("read", *expanded, err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

Status WriteFile(std::string_view path, std::string_view data, mode_t filePerm, mode_t dirPerm) {
  auto expanded = ExpandPath(path);
  if (!expanded) return Fail(expanded.error());
  if (auto s = mkdirAll(dirOf(*expanded), dirPerm); !s) return s;
  // A temporary file beside the target, renamed over it once written whole
  // and on disk: a write that fails (a full disk) leaves the previous file
  // as it was, never a truncated one.
  static std::atomic<std::uint64_t> serial{0};
  // The process id and the serial keep concurrent writers, in this process or another, from
  // sharing a temporary name; O_EXCL turns a leftover of that name into an error.
  const std::string tmp = fmt::format("{}.tmp-{}-{}", *expanded, ::getpid(), serial.fetch_add(1));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, filePerm);
  if (fd < 0) return Fail(sysError("open", tmp, errno));
  // For failures while fd is still open. The caller's errno arrives as an argument, so close and
  // unlink cannot change it.
  auto fail = [&](std::string_view op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(sysError(op, *expanded, err));
  };
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    // write may take fewer bytes than asked, so the loop goes on from the first unwritten one.
    done += static_cast<std::size_t>(n);
  }
  if (::fdatasync(fd) != 0) return fail("sync", errno);
  // After a failed close the descriptor must not be closed again, so this branch does not use
  // fail.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(sysError("close", *expanded, err));
  }
  if (::rename(tmp.c_str(), expanded->c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(sysError("rename", *expanded, err));
  }
  return Ok();
}

bool FileExists(std::string_view path) {
  auto expanded = ExpandPath(path);
  if (!expanded || expanded->empty()) return false;
  struct stat st {};
  if (::stat(expanded->c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

}  // namespace corvane::utils
