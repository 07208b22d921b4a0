#include "qorv/server/http_server.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/opens/input_files.hpp"
#include "qorv/server/api/v1/models.hpp"
#include "qorv/server/listener/access_log.hpp"
#include "qorv/server/listener/connection_limits.hpp"
#include "qorv/server/listener/session.hpp"
#include "qorv/server/listener/worker_pool.hpp"

namespace qorv::server {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

std::chrono::milliseconds millis(double seconds) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000.0));
}

// The kernel's own cap on pending connections, so that a burst of connects
// waits in the queue instead of retrying SYNs.
int listen_backlog() {
  const std::optional<std::string> text = core::read_small_text("/proc/sys/net/core/somaxconn", 64);
  std::istringstream in(text.value_or(""));
  int n = 0;
  if (in >> n && n > 0) return n;
  return net::socket_base::max_listen_connections;
}

}  // namespace

std::string host_and_port(const std::string& host, int port) {
  // Only an IPv6 address holds a colon; unbracketed, its colons would read
  // as the port's.
  if (host.find(':') == std::string::npos) return fmt::format("{}:{}", host, port);
  return fmt::format("[{}]:{}", host, port);
}

std::string http_url(const std::string& host, int port) {
  std::string text = host_and_port(host, port);
  // A zone ("fe80::1%eth0") is written "%25" in a URL.
  for (std::size_t at = text.find('%'); at != std::string::npos; at = text.find('%', at + 3)) text.insert(at + 1, "25");
  return "http://" + text;
}

HttpServerOptions HttpServerOptions::from_settings(const ServerSettings& s) {
  HttpServerOptions o;
  o.host = s.host;
  o.port = s.port;
  o.io_threads = s.io_threads;
  o.workers = s.workers;
  o.max_body_bytes = s.max_body_bytes;
  o.max_header_bytes = s.max_header_bytes;
  o.max_header_count = s.max_header_count;
  o.max_connections = s.max_connections;
  o.max_connections_per_client = s.max_connections_per_client;
  o.header_timeout = millis(s.header_timeout_seconds);
  o.keep_alive_timeout = millis(s.keep_alive_timeout_seconds);
  o.body_timeout = millis(s.body_timeout_seconds);
  o.shutdown_grace = millis(s.shutdown_grace_seconds);
  return o;
}

struct HttpServer::Impl {
  Impl(api::v1::Router& router, HttpServerOptions o)
      : options(std::move(o)),
        limits(options.max_connections, options.max_connections_per_client),
        workers(options.workers),
        context{router, workers, options},
        accept_strand(net::make_strand(io)),
        acceptor(accept_strand),
        retry_timer(accept_strand),
        summary_timer(net::make_strand(io)) {}

  // Declared so that the sessions (freed with `io`) go before what they use.
  HttpServerOptions options;
  listener::ConnectionLimits limits;
  listener::WorkerPool workers;
  listener::ListenerContext context;
  net::io_context io;
  // The acceptor and its retry timer are touched by their handlers and by
  // the shutdown, on several I/O threads: all of it runs on this strand.
  net::strand<net::io_context::executor_type> accept_strand;
  tcp::acceptor acceptor;
  net::steady_timer retry_timer;
  // Writes the connection events' counts when their interval ends, also
  // when no further event comes to do it. On its own strand.
  net::steady_timer summary_timer;

  std::mutex mutex;
  std::condition_variable wake;
  bool stop_requested = false;
  int abandoned = 0;

  void accept();
  void on_accept(tcp::socket socket);
  void refuse_connection(tcp::socket& socket, listener::ConnectionLimits::Refusal why);
  void write_event_counts();
  void serve_io();
  void shut_down_sessions();
  bool wait_for_sessions(std::chrono::steady_clock::time_point deadline);
};

void HttpServer::Impl::accept() {
  acceptor.async_accept(net::make_strand(io), [this](boost::system::error_code ec, tcp::socket socket) {
    if (!acceptor.is_open() || ec == net::error::operation_aborted) return;
    if (!ec) {
      on_accept(std::move(socket));
      return accept();
    }
    // Out of descriptors or the like: pause instead of spinning.
    context.log(fmt::format("accept failed: {}", ec.message()));
    retry_timer.expires_after(std::chrono::milliseconds(100));
    retry_timer.async_wait([this](boost::system::error_code wec) {
      if (!wec && acceptor.is_open()) accept();
    });
  });
}

void HttpServer::Impl::on_accept(tcp::socket socket) {
  boost::system::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  if (ec || context.stopping) return;
  socket.set_option(tcp::no_delay(true), ec);
  const std::string address = peer.address().to_string();
  listener::ConnectionLimits::Refusal why{};
  auto slot = limits.acquire(address, why);
  if (!slot) return refuse_connection(socket, why);
  std::make_shared<listener::Session>(std::move(socket), std::move(slot), address, context)->start();
}

void HttpServer::Impl::refuse_connection(tcp::socket& socket, listener::ConnectionLimits::Refusal why) {
  // Answered at once and without waiting: the answer fits the socket's
  // send buffer, and what the client has sent is read away first so that
  // the close does not reset the connection under the answer.
  const std::string detail = listener::ConnectionLimits::refusal_detail(why);
  const std::string body = api::v1::body_text(api::v1::ErrorResponse{detail}.to_json());
  const std::string text = fmt::format(
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
      "Retry-After: 1\r\nConnection: close\r\n\r\n{}",
      body.size(), body);
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  socket.write_some(net::buffer(text), ec);
  std::array<char, 4096> scratch{};
  for (int i = 0; i < 16 && socket.read_some(net::buffer(scratch), ec) > 0 && !ec; ++i) {
  }
  socket.shutdown(tcp::socket::shutdown_send, ec);
  socket.close(ec);
  context.events.note(why == listener::ConnectionLimits::Refusal::per_client
                          ? listener::ConnectionEvent::refused_per_client
                          : listener::ConnectionEvent::refused_total,
                      listener::access_line("", "", 503, 0.0) + " (connection refused: " + detail + ")");
}

void HttpServer::Impl::write_event_counts() {
  // Checked a few times per interval, so counts are written soon after
  // their interval ends.
  const auto tick = std::clamp(std::min(context.events.interval(), context.answers.interval()) / 4,
                               std::chrono::milliseconds(10),
                               std::chrono::milliseconds(1000));
  summary_timer.expires_after(tick);
  summary_timer.async_wait([this](boost::system::error_code ec) {
    if (ec || context.stopping) return;
    context.events.flush();
    context.answers.flush();
    write_event_counts();
  });
}

void HttpServer::Impl::serve_io() {
  // An error escaping a handler is logged and the loop goes on, so one bad
  // request cannot end a thread.
  while (true) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      context.log(fmt::format("listener error: {}", e.what()));
    }
  }
}

void HttpServer::Impl::shut_down_sessions() {
  net::post(accept_strand, [this] {
    boost::system::error_code ec;
    acceptor.close(ec);
    retry_timer.cancel();
  });
  net::post(summary_timer.get_executor(), [this] { summary_timer.cancel(); });
  context.stopping = true;
  for (const auto& s : context.sessions.snapshot()) s->shut_down();
}

bool HttpServer::Impl::wait_for_sessions(std::chrono::steady_clock::time_point deadline) {
  while (context.sessions.size() > 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

HttpServer::HttpServer(api::v1::Router& router, HttpServerOptions options)
    : impl_(std::make_unique<Impl>(router, std::move(options))) {}

HttpServer::~HttpServer() {
  stop();
  impl_->workers.stop();
}

int HttpServer::bind() {
  auto& o = impl_->options;
  try {
    tcp::resolver resolver(impl_->io);
    const auto endpoints = resolver.resolve(o.host, std::to_string(o.port), tcp::resolver::passive);
    const tcp::endpoint endpoint = *endpoints.begin();
    auto& a = impl_->acceptor;
    a.open(endpoint.protocol());
    a.set_option(tcp::acceptor::reuse_address(true));
    a.bind(endpoint);
    a.listen(listen_backlog());
    o.port = a.local_endpoint().port();
  } catch (const boost::system::system_error& e) {
    throw core::RuntimeError(fmt::format("cannot listen on {}: {}", host_and_port(o.host, o.port), e.code().message()));
  }
  return o.port;
}

bool HttpServer::run() {
  Impl& s = *impl_;
  if (!s.acceptor.is_open()) bind();
  auto guard = net::make_work_guard(s.io);
  std::vector<std::thread> io_threads;
  for (int i = 0; i < std::max(1, s.options.io_threads); ++i) io_threads.emplace_back([&s] { s.serve_io(); });
  net::post(s.accept_strand, [&s] { s.accept(); });
  net::post(s.summary_timer.get_executor(), [&s] { s.write_event_counts(); });

  {
    std::unique_lock lock(s.mutex);
    while (!s.stop_requested) s.wake.wait_for(lock, std::chrono::seconds(1));
  }

  // Stop accepting, let the busy connections answer within the grace
  // period, then cut what is left. The cut connections and the workers
  // share the one second that follows: a connection a stuck route still
  // holds never ends, and must not take a second of its own before the
  // workers' wait begins.
  s.shut_down_sessions();
  const auto grace_end = std::chrono::steady_clock::now() + s.options.shutdown_grace;
  const bool answered = s.wait_for_sessions(grace_end);
  const auto stop_end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  if (!answered) {
    s.context.log(fmt::format("cutting {} connection(s) still busy after the grace period", s.context.sessions.size()));
    for (const auto& session : s.context.sessions.snapshot()) session->cut();
    s.wait_for_sessions(stop_end);
  }
  guard.reset();
  s.io.stop();
  for (auto& t : io_threads) t.join();
  // A route that has not returned by now (a read that never ends) is not
  // waited for: it must not keep the server from stopping.
  s.abandoned = s.workers.stop_until(stop_end);
  if (s.abandoned > 0) {
    s.context.log(fmt::format("{} request(s) still running after the grace period; not waiting for them",
                              s.abandoned));
  }
  s.context.events.flush(std::chrono::steady_clock::now(), /*force=*/true);
  s.context.answers.flush(std::chrono::steady_clock::now(), /*force=*/true);
  return true;
}

int HttpServer::abandoned() const { return impl_->abandoned; }

void HttpServer::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stop_requested = true;
  }
  impl_->wake.notify_all();
}

}  // namespace qorv::server
