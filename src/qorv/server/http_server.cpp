#include "qorv/server/http_server.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "qorv/core/errors.hpp"
#include "qorv/server/api/v1/models.hpp"

namespace qorv::server {

namespace {

using Clock = std::chrono::steady_clock;
// Start of the request the current worker is serving; each connection is
// served by one worker from parse to log line.
thread_local Clock::time_point request_start;

api::v1::Request to_record(const httplib::Request& req) {
  api::v1::Request r;
  r.method = req.method;
  r.path = req.path;
  for (const auto& [k, v] : req.params) r.query.emplace_back(k, v);
  for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
  r.body = req.body;
  r.peer_address = req.remote_addr;
  return r;
}

const char* status_text(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 413: return "Request body too large.";
    case 414: return "Request line too long.";
    case 431: return "Request headers too large.";
    default: return "Request refused.";
  }
}

}  // namespace

struct HttpServer::Impl {
  Impl(api::v1::Router& r, HttpServerOptions o) : router(r), options(std::move(o)) {}
  api::v1::Router& router;
  HttpServerOptions options;
  httplib::Server server;
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> running{false};

  void log(const std::string& line) const {
    if (options.log) options.log(line);
  }
};

HttpServer::HttpServer(api::v1::Router& router, HttpServerOptions options)
    : impl_(std::make_unique<Impl>(router, std::move(options))) {
  auto& s = impl_->server;
  Impl* impl = impl_.get();
  const int threads = std::max(1, impl->options.threads);
  s.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<std::size_t>(threads)); };
  s.set_payload_max_length(static_cast<std::size_t>(impl->options.max_body_bytes));
  s.set_read_timeout(std::chrono::seconds(10));
  s.set_write_timeout(std::chrono::seconds(10));
  s.set_keep_alive_max_count(1000);

  s.set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
    request_start = Clock::now();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  const auto serve = [impl](const httplib::Request& req, httplib::Response& res) {
    const api::v1::Response out = impl->router.handle(to_record(req));
    res.status = out.status;
    for (const auto& [k, v] : out.headers) res.set_header(k, v);
    if (!out.body.empty()) res.set_content(out.body, out.content_type);
  };
  s.Get(".*", serve);
  s.Post(".*", serve);
  s.Delete(".*", serve);
  s.Put(".*", serve);
  s.Patch(".*", serve);
  // Refusals the listener makes itself (oversized body, bad request line)
  // get the same JSON body as the API's own.
  s.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    res.set_content(api::v1::body_text(api::v1::ErrorResponse{status_text(res.status)}.to_json()),
                    "application/json");
    return httplib::Server::HandlerResponse::Handled;
  }));
  s.set_logger([impl](const httplib::Request& req, const httplib::Response& res) {
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - request_start).count();
    impl->log(fmt::format("{} {} {} {:.1f}ms", req.method, req.path, res.status, ms));
  });
}

HttpServer::~HttpServer() { stop(); }

int HttpServer::bind() {
  auto& o = impl_->options;
  if (o.port == 0) {
    const int port = impl_->server.bind_to_any_port(o.host);
    if (port < 0) throw core::RuntimeError(fmt::format("cannot listen on {}", o.host));
    o.port = port;
    return port;
  }
  if (!impl_->server.bind_to_port(o.host, o.port)) {
    throw core::RuntimeError(fmt::format("cannot listen on {}:{}", o.host, o.port));
  }
  return o.port;
}

bool HttpServer::run() {
  impl_->running = true;
  bool ok = true;
  if (!impl_->stop_requested) ok = impl_->server.listen_after_bind();
  impl_->running = false;
  return ok;
}

void HttpServer::stop() {
  impl_->stop_requested = true;
  // The listener ignores a stop that comes before it runs, so keep asking
  // until run() has seen the request or returned.
  while (impl_->running) {
    impl_->server.stop();
    if (!impl_->running) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace qorv::server
