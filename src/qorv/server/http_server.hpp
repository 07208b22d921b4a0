// The socket side of the server: an event-driven HTTP/1.1 listener in front
// of the API router. A few I/O threads accept, read and write every
// connection without blocking; the routes run on a separate pool of
// workers, so idle or slow clients cost a socket, never a thread. Requests
// on one connection (keep-alive, pipelined) are answered in order.
// Deadlines, header bounds and connection caps come from the options; each
// answer is logged as one line, up to a bound per interval, the rest as
// one line of counts. What a client can cause without a request (refused
// and displaced connections, deadlines missed) is logged the same way, up
// to a few lines per interval. A connection that keeps itself busy by
// pipelining request after request can be displaced past a few of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "qorv/server/api/v1/routes.hpp"
#include "qorv/server/server_settings.hpp"

namespace qorv::server {

struct HttpServerOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port
  int io_threads = 2;
  int workers = 4;
  std::int64_t max_body_bytes = 64 * 1024;
  std::int64_t max_header_bytes = 16 * 1024;
  std::int64_t max_header_count = 100;
  std::int64_t max_connections = 1024;
  std::int64_t max_connections_per_client = 256;
  std::chrono::milliseconds header_timeout{5000};
  std::chrono::milliseconds keep_alive_timeout{30000};
  std::chrono::milliseconds body_timeout{15000};
  std::chrono::milliseconds shutdown_grace{10000};
  // Connection events logged one by one per interval; beyond them, counts.
  std::chrono::milliseconds event_log_interval{10000};
  int event_log_burst = 10;
  // The same for the one line per answer.
  std::chrono::milliseconds access_log_interval{10000};
  int access_log_burst = 1000;
  // Requests in a row that a connection may have queued (sent before the
  // answer to the one before went out) and still count as busy; past them
  // it may be displaced like a waiting one, once its current answer is out.
  // Each displaced pipeliner can reconnect and displace another, so any
  // allowance lets a few of them keep every slot in it: by default only a
  // request that comes in its own turn makes a connection busy.
  int max_queued_requests = 0;
  std::function<void(const std::string&)> log;  // one line per call, any thread

  static HttpServerOptions from_settings(const ServerSettings& settings);
};

// `host` and `port` as one text that reads back as the two: an IPv6
// address in brackets ("[::1]:8000"), a name or an IPv4 address as given.
std::string host_and_port(const std::string& host, int port);
// The URL of the listener at `host` and `port` as a client writes it
// ("http://[::1]:8000"; an IPv6 zone's "%" as "%25").
std::string http_url(const std::string& host, int port);

class HttpServer {
 public:
  HttpServer(api::v1::Router& router, HttpServerOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds the listening socket; returns the port. RuntimeError when the
  // address cannot be bound.
  int bind();
  // Serves until stop(), then stops accepting, gives the requests in
  // flight the grace period, cuts what is left and joins every thread but
  // the workers of routes still running a second later (abandoned()).
  // Returns false when serving failed.
  bool run();
  // The workers run() left running: routes that did not return. The
  // destructor would wait for them; a program ends without it.
  int abandoned() const;
  // Ends run() from any thread, also when called just before run() starts.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qorv::server
