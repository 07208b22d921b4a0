// One client connection: waits for a request (idle deadline), reads its
// head and body (deadlines, size bounds), hands the record to the worker
// pool and writes the answer back, then waits for the next one. Runs on its
// own strand, so its steps never overlap.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "qorv/server/api/v1/routes.hpp"
#include "qorv/server/http_server.hpp"
#include "qorv/server/listener/connection_limits.hpp"
#include "qorv/server/listener/event_summary.hpp"
#include "qorv/server/listener/request_parser.hpp"
#include "qorv/server/listener/worker_pool.hpp"

namespace qorv::server::listener {

class Session;

// The open connections, for the server's shutdown.
class SessionSet {
 public:
  void add(const std::shared_ptr<Session>& s);
  void remove(const Session* s);
  std::vector<std::shared_ptr<Session>> snapshot() const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<const Session*, std::weak_ptr<Session>> sessions_;
};

// What every connection shares with the server.
struct ListenerContext {
  ListenerContext(api::v1::Router& r, WorkerPool& w, const HttpServerOptions& o)
      : router(r),
        workers(w),
        options(o),
        events(o.event_log_interval, o.event_log_burst, [this](const std::string& line) { log(line); }),
        answers(o.access_log_interval, o.access_log_burst, "answer(s)", {},
                [this](const std::string& line) { log(line); }) {}

  api::v1::Router& router;
  WorkerPool& workers;
  const HttpServerOptions& options;
  SessionSet sessions;
  EventSummary events;
  EventSummary answers;  // the access log
  std::atomic<bool> stopping{false};

  void log(const std::string& line) const {
    if (options.log) options.log(line);
  }
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(boost::asio::ip::tcp::socket socket, std::unique_ptr<ConnectionLimits::Slot> slot, std::string peer,
          ListenerContext& context);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void start();
  // Both called from any thread; they post to the connection's strand.
  // The server is stopping: an idle connection closes now, a busy one
  // after its answer.
  void shut_down();
  // Closes whatever the connection is doing.
  void cut();
  // Another connection takes this one's place while it waits for a whole
  // request (head or promised body), or works through a run of pipelined
  // ones past the allowance: it closes, after its answer should a request
  // be in hand; a pipeliner with requests queued behind that answer gets
  // only what the socket takes at once.
  void displace();

 private:
  enum class State { waiting, reading, working, writing, closed };
  using Clock = std::chrono::steady_clock;

  // Whether bytes of a next request have come. Asks the socket, so only
  // the worker that holds it calls this, as its answer starts going out.
  bool request_queued();
  // Whether the request in hand ends a run of queued ones longer than the
  // allowance, so that it does not keep the connection busy.
  bool past_allowance() const;
  void on_displaced();
  void note_pipelined_displacement();
  void wait_for_request();
  void read_head();
  void on_head(boost::beast::error_code ec, std::size_t head_bytes);
  void read_body();
  void on_body(boost::beast::error_code ec);
  // A read that did not give a request: refuse it or close quietly.
  void on_read_error(boost::beast::error_code ec);
  void dispatch();
  // On a worker: writes the route's answer and reports to the strand.
  void answer(const api::v1::Response& response);
  // On the strand: the listener's own answers.
  void send(const api::v1::Response& response, bool close);
  void write_rest(std::shared_ptr<std::string> wire, std::size_t from, int status, bool close);
  void finish_write(boost::beast::error_code ec, int status, bool close_after);
  void refuse(int status, const std::string& detail);
  void close_after_draining();
  void drain_some();
  void close();
  double elapsed_ms() const;

  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::unique_ptr<ConnectionLimits::Slot> slot_;
  std::string peer_;
  ListenerContext& context_;

  State state_ = State::waiting;
  bool first_request_ = true;
  bool head_ = false;        // a HEAD request: the answer goes without its body
  bool keep_alive_ = false;  // what the client asked for
  bool drain_ = false;       // unread request bytes may follow: drain before closing
  bool cut_pending_ = false;  // cut while a worker held the connection
  bool displaced_ = false;    // displaced while busy: closes once its answer is out
  // Requests in a row that came before their turn: of the request in hand,
  // and of the next one from the moment the answer starts going out.
  int queued_run_ = 0;
  unsigned version_ = 11;
  std::string method_, path_;  // of the request being answered, for the log
  Clock::time_point start_;
  std::array<char, 4096> scratch_{};
};

}  // namespace qorv::server::listener
