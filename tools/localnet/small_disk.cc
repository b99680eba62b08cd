/*
 * Puts a tmpfs of a fixed size over an empty directory, uses up its space on request and, when it
 * goes, carries the files written on it into the directory underneath. Mount is the one maker of a
 * SmallDisk; its mounted_ flag then decides whether Fill has a disk to write to and whether
 * Unmount, called by hand or by the destructor, still has work to do. The inspection stands apart
 * from the class: it works on paths and a port, so it reads the metrics directory whether the
 * tmpfs is still there or not.
 */
#include "tools/localnet/small_disk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "server/internal/measure/measure.h"

namespace corvane::localrun {

namespace {

namespace fs = std::filesystem;

constexpr const char* kFiller = "filler";

}  // namespace

Result<std::unique_ptr<SmallDisk>> SmallDisk::Mount(const std::string& dir, std::uint64_t bytes) {
  if (::geteuid() != 0) return Fail("mounting a tmpfs needs root; this process is not root");
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Fail(Errorf("cannot make {}: {}", dir, ec.message()));
  // A mount would hide files already here, and Unmount's copy back could overwrite them. is_empty
  // also gives false on an error, so a directory that cannot be read is refused with the same
  // text.
  if (!fs::is_empty(dir, ec)) return Fail(Errorf("{} is not empty: nothing is mounted over files", dir));
  const std::string options = fmt::format("size={},mode=0755", bytes);
  if (::mount("corvane-small-disk", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, options.c_str()) != 0) {
    return Fail(Errorf("mounting a tmpfs on {} was refused: {}", dir, std::strerror(errno)));
  }
  std::unique_ptr<SmallDisk> d(new SmallDisk(dir));
  d->mounted_ = true;
  return d;
}

SmallDisk::~SmallDisk() { (void)Unmount(); }

Result<std::uint64_t> SmallDisk::Fill() {
  if (!mounted_) return Fail("the small disk is not mounted");
  const std::string path = dir_ + "/" + kFiller;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(Errorf("cannot open {}: {}", path, std::strerror(errno)));
  // Large writes first, then single bytes for what is left of the last
  // page; the disk is full when a one-byte write finds no room.
  std::uint64_t total = 0;
  std::vector<char> block(64 * 1024, 'x');
  std::size_t size = block.size();
  while (true) {
    // A partial write is counted and the same size tried again. Each refusal for lack of room
    // steps the size down from 65536 to 4096 to 1, and a refusal at 1 ends the loop.
    ssize_t n = ::write(fd, block.data(), size);
    if (n > 0) {
      total += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != ENOSPC) {
      const int err = errno;
      ::close(fd);
      return Fail(Errorf("writing {} failed: {}", path, std::strerror(err)));
    }
    if (size == 1) break;
    size = size > 4096 ? 4096 : 1;
  }
  ::close(fd);
  return total;
}

Result<std::uint64_t> SmallDisk::Free() const {
  struct statvfs st {};
  if (::statvfs(dir_.c_str(), &st) != 0) return Fail(Errorf("statvfs {}: {}", dir_, std::strerror(errno)));
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

Status SmallDisk::Unmount() {
  if (!mounted_) return Ok();
  std::error_code ec;
  fs::remove(dir_ + "/" + kFiller, ec);
  // What the node wrote is copied aside first; the disk is small.
  const std::string saved = dir_ + ".saved";
  // Clears what an earlier run may have left under this name, so that the copy holds only this
  // disk's files.
  fs::remove_all(saved, ec);
  fs::copy(dir_, saved, fs::copy_options::recursive, ec);
  const bool copied = !ec;
  if (::umount2(dir_.c_str(), 0) != 0) {
    // A process still holds a file on it: it is detached now and goes
    // away with the last of them.
    const int err = errno;
    if (::umount2(dir_.c_str(), MNT_DETACH) != 0) {
      return Fail(Errorf("cannot unmount {}: {}", dir_, std::strerror(errno)));
    }
    // Cleared although the call reports failure: the mount is off the directory by now, and a
    // second call or the destructor must not repeat the work.
    mounted_ = false;
    if (copied) {
      fs::copy(saved, dir_, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
      fs::remove_all(saved, ec);
    }
    return Fail(Errorf("{} was busy ({}): detached", dir_, std::strerror(err)));
  }
  mounted_ = false;
  if (copied) {
    fs::copy(saved, dir_, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
    if (ec) return Fail(Errorf("cannot put the files of {} back from {}: {}", dir_, saved, ec.message()));
    // Reached only when the files are back in place; after a failed copy back they stay under this
    // name.
    fs::remove_all(saved, ec);
  }
  return Ok();
}

FullDiskFindings InspectFullDisk(const std::string& metricsDir, const std::string& outputPath,
                                 const std::string& metricsHost, int metricsPort) {
  FullDiskFindings f;
  httplib::Client c(metricsHost, metricsPort);
  c.set_connection_timeout(2);
  c.set_read_timeout(2);
  if (auto r = c.Get("/metrics"); r && r->status == 200) {
    // The newline in front ties the match to the start of a line, so a "# HELP" line naming the
    // counter is passed over; the body gets one too in case the counter is its first line. A line
    // ending in " 12" gives 12.
    const std::string name = "\ncorvane_log_write_failures_total ";
    const std::string body = "\n" + r->body;
    if (auto at = body.find(name); at != std::string::npos) {
      f.LogWriteFailures = std::strtod(body.c_str() + at + name.size(), nullptr);
    }
  }
  {
    std::ifstream out(outputPath);
    std::string line;
    while (std::getline(out, line)) f.LogFailureReports += line.rfind("log: writing the log file ", 0) == 0;
  }
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(metricsDir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const std::string path = metricsDir + "/" + name;
    if (name.find(".tmp-") != std::string::npos) {
      f.Problems.push_back(path + " is a temporary file left behind");
      continue;
    }
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    if (auto list = measure::RoundMetricsListFromJSON(text); !list) {
      f.Problems.push_back(fmt::format("{} ({} bytes) does not parse: {}", path, text.size(), list.error().Text()));
    } else {
      f.WholeFiles.push_back(name);
    }
  }
  return f;
}

Status ProbeSmallDisk(const std::string& scratch) {
  const std::string dir = scratch + "/small-disk-probe";
  Status st = Ok();
  {
    // The inner scope ends the SmallDisk before the directory is removed, as a mount point cannot
    // be.
    auto d = SmallDisk::Mount(dir, 64 * 1024);
    if (!d) {
      st = Fail(d.error());
    } else {
      st = (*d)->Unmount();
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return st;
}

}  // namespace corvane::localrun
