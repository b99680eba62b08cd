/*
 * Serves a few plain-text pages about the process over a minimal HTTP/1.1 responder.
 * StartProfiling detaches a thread that runs the accept loop, which hands each connection to
 * serve; that parses the request line, asks ProfilePage for the status and body, and closes the
 * connection. Clients are handled strictly one after another, so the code needs no locks.
 * ProfilePage does no socket work and can be called on its own.
 */
#include "server/cmd/profile.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "primitives/log/log.h"

namespace corvane::cmd {
namespace {

// Reads to the end of the stream instead of asking for a size, because files under /proc report a
// size of 0. A file that cannot be opened gives an empty string.
std::string readAll(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void logStop(const std::string& message) { log::Write(log::Level::Fatal, message); }

// Any status without a case is labelled "Bad Request", so a new status returned by ProfilePage
// needs its own case here.
const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 501: return "Not Implemented";
    default: return "Bad Request";
  }
}

void serve(int client) {
  // Only the request line matters; requests are small.
  char buf[4096];
  // One byte is held back for the terminator that strcspn needs. The request is read with a single
  // call, so a request line split over several packets is seen only as far as its first part.
  ssize_t n = ::recv(client, buf, sizeof buf - 1, 0);
  // Stays the answer when nothing was received or the line has no target.
  ProfileResponse resp{400, "bad request\n"};
  if (n > 0) {
    buf[n] = '\0';
    std::string line(buf, strcspn(buf, "\r\n"));
    std::istringstream ls(line);
    std::string method, target;
    ls >> method >> target;
    if (method != "GET") {
      resp = {405, "only GET is served\n"};
    } else if (!target.empty()) {
      // Drops the query: "GET /debug/pprof/heap?debug=1 HTTP/1.1" asks for "/debug/pprof/heap".
      // Without a question mark, find gives npos and substr keeps the whole target.
      auto q = target.find('?');
      resp = ProfilePage(target.substr(0, q));
    }
  }
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      resp.status, reason(resp.status), resp.body.size(), resp.body);
  std::size_t done = 0;
  while (done < out.size()) {
    // MSG_NOSIGNAL turns a closed connection into an error return; without it SIGPIPE could end
    // the whole node. send may take only part of the data, hence the loop, and an error or timeout
    // abandons the rest.
    ssize_t w = ::send(client, out.data() + done, out.size() - done, MSG_NOSIGNAL);
    if (w <= 0) break;
    done += static_cast<std::size_t>(w);
  }
  ::close(client);
}

void run(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    logStop(fmt::format("profiling endpoint: socket: {}", std::strerror(errno)));
    return;
  }
  // SO_REUSEADDR lets a restarted node bind the port while connections of the previous process are
  // still in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    logStop(fmt::format("profiling endpoint: listen tcp 0.0.0.0:{}: {}", port, std::strerror(errno)));
    ::close(fd);
    return;
  }
  for (;;) {
    int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      // These errors leave the listening socket usable, so the loop goes on; any other one ends
      // the endpoint but not the process.
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) continue;
      logStop(fmt::format("profiling endpoint: accept: {}", std::strerror(errno)));
      ::close(fd);
      return;
    }
    // One client at a time is served: a client that connects and sends
    // nothing must not hold the endpoint, so reads and writes time out.
    timeval limit{5, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    serve(client);
  }
}

}  // namespace

ProfileResponse ProfilePage(const std::string& path) {
  if (path == "/debug/pprof/" || path == "/debug/pprof") {
    return {200,
            "/debug/pprof/cmdline\n/debug/pprof/heap\n/debug/pprof/threads\n"
            "(CPU profiles, execution traces and RPC request traces are not available in this "
            "build)\n"};
  }
  if (path == "/debug/pprof/cmdline") return {200, readAll("/proc/self/cmdline")};
  if (path == "/debug/pprof/heap") {
    // The allocator counts directly mapped blocks (hblkhd) apart from its arenas, so they are
    // added to both totals. With 300 bytes in use and 200 free in the arenas and 100 mapped, the
    // page shows 400 allocated, 600 obtained and 200 free.
    struct mallinfo2 mi = ::mallinfo2();
    std::string body = fmt::format(
        "allocated bytes: {}\nbytes obtained from the system: {}\nfree bytes held: {}\n"
        "mapped bytes: {}\n\n",
        mi.uordblks + mi.hblkhd, mi.arena + mi.hblkhd, mi.fordblks, mi.hblkhd);
    return {200, body + readAll("/proc/self/status")};
  }
  if (path == "/debug/pprof/threads") {
    std::string body;
    if (DIR* d = ::opendir("/proc/self/task")) {
      while (dirent* e = ::readdir(d)) {
        // Skips "." and ".."; the other entries are thread ids. Each comm file ends in a newline,
        // which also ends the line built here.
        if (e->d_name[0] == '.') continue;
        std::string comm = readAll(fmt::format("/proc/self/task/{}/comm", e->d_name).c_str());
        body += fmt::format("{} {}", e->d_name, comm);
      }
      ::closedir(d);
    }
    return {200, body};
  }
  if (path == "/debug/pprof/profile" || path == "/debug/pprof/trace" || path == "/debug/requests" ||
      path == "/debug/events") {
    return {501, "not available in this build\n"};
  }
  return {404, "404 page not found\n"};
}

void StartProfiling(std::uint16_t port) {
  std::thread([port] { run(port); }).detach();
}

}  // namespace corvane::cmd
