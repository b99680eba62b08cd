#include "server/observe/listener.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <httplib.h>

namespace corvane::observe {
namespace {

constexpr const char* kMetricsType = "text/plain; version=0.0.4; charset=utf-8";
constexpr const char* kTextType = "text/plain; charset=utf-8";

// httplib's default sets SO_REUSEPORT, which would let a second process
// bind the same port and take half of the scrapes; SO_REUSEADDR alone
// only allows rebinding over connections in TIME_WAIT.
void socketOptions(int sock) {
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

}  // namespace

Result<std::unique_ptr<Listener>> Listener::Start(Settings settings) {
  std::unique_ptr<Listener> l(new Listener());
  l->s_ = std::move(settings);
  l->server_ = std::make_unique<httplib::Server>();
  httplib::Server& srv = *l->server_;
  // Scrapes and probes are few and short: four workers serve them (httplib
  // takes ownership of the queue it is handed).
  srv.new_task_queue = [] { return new httplib::ThreadPool(4); };
  srv.set_socket_options(socketOptions);
  // Prometheus keeps its connection: without TCP_NODELAY each answer on
  // it waits out the peer's delayed acknowledgement (about 40 ms).
  srv.set_tcp_nodelay(true);
  srv.set_read_timeout(5, 0);
  srv.set_write_timeout(5, 0);
  srv.set_keep_alive_max_count(100);
  srv.set_keep_alive_timeout(5);
  srv.set_payload_max_length(0);

  Listener* self = l.get();
  srv.Get("/metrics", [self](const httplib::Request&, httplib::Response& res) {
    res.set_content(self->s_.Registry->Render(), kMetricsType);
  });
  srv.Get("/healthz", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok\n", kTextType); });
  srv.Get("/readyz", [self](const httplib::Request&, httplib::Response& res) {
    Readiness r = self->s_.Ready ? self->s_.Ready() : Readiness{false, "no readiness check"};
    res.status = r.Ready ? 200 : 503;
    res.set_content(r.Ready ? std::string("ready\n") : "not ready: " + r.Why + "\n", kTextType);
  });
  srv.Get(R"(/debug/pprof(/.*)?)", [self](const httplib::Request& req, httplib::Response& res) {
    ProfilePageResult p = self->s_.Profile ? self->s_.Profile(req.path) : ProfilePageResult{404, "404 page not found\n"};
    res.status = p.Status;
    res.set_content(p.Body, kTextType);
  });
  // Anything else: 404 (httplib's own), with a body that says so.
  srv.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) res.set_content(res.status == 404 ? "404 page not found\n" : "error\n", kTextType);
  });

  const ListenAddress& a = l->s_.Address;
  errno = 0;
  if (a.Port == 0) {
    l->port_ = srv.bind_to_any_port(a.Host);
    if (l->port_ <= 0) l->port_ = 0;
  } else if (srv.bind_to_port(a.Host, a.Port)) {
    l->port_ = a.Port;
  }
  if (l->port_ == 0) {
    const int e = errno;
    return Fail(Errorf("listen tcp {}: {}", a.Text(), e != 0 ? std::strerror(e) : "cannot bind"));
  }
  l->thread_ = std::thread([self] { self->server_->listen_after_bind(); });
  // httplib's stop() only acts on a server that runs: wait for the loop to
  // start so that a Stop right after Start cannot be lost.
  for (int i = 0; i < 2000 && !srv.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return l;
}

std::string Listener::Url() const {
  ListenAddress a = s_.Address;
  a.Port = static_cast<std::uint16_t>(port_);
  return "http://" + a.Text();
}

void Listener::Stop() {
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

Listener::~Listener() { Stop(); }

}  // namespace corvane::observe
