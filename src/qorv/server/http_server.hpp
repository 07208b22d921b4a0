// The socket side of the server: binds the API router to an HTTP listener
// with a fixed pool of worker threads, limits request sizes and writes one
// log line per request (method, path, status, time; never a header).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "qorv/server/api/v1/routes.hpp"

namespace qorv::server {

struct HttpServerOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port
  int threads = 8;
  std::int64_t max_body_bytes = 64 * 1024;
  std::function<void(const std::string&)> log;  // one line per call
};

class HttpServer {
 public:
  HttpServer(api::v1::Router& router, HttpServerOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds the listening socket; returns the port. RuntimeError when the
  // address cannot be bound.
  int bind();
  // Serves until stop(); returns false when serving failed.
  bool run();
  // Ends run() from any thread, also when called just before run() starts.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qorv::server
