#include "qorv/server/listener/session.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/write.hpp>

#include "qorv/server/api/v1/models.hpp"
#include "qorv/server/listener/access_log.hpp"
#include "qorv/server/listener/request_target.hpp"

namespace qorv::server::listener {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;

namespace {

// A client that stops reading its answer is cut after this long.
constexpr std::chrono::seconds kWriteTimeout{30};
// How long a refused request's remaining bytes are read and dropped, so
// that closing does not reset the connection before the answer arrives.
constexpr std::chrono::seconds kDrainTimeout{2};

api::v1::Response error_answer(int status, const std::string& detail) {
  return api::v1::Response{status, {}, api::v1::body_text(api::v1::ErrorResponse{detail}.to_json())};
}

// The answer as bytes on the wire: status line, fields, body (none for
// HEAD, whose Content-Length still tells the size of the GET answer).
std::string wire_text(const api::v1::Response& r, bool head, bool keep_alive, unsigned version) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", r.status,
                                std::string_view(http::obsolete_reason(static_cast<http::status>(r.status))));
  for (const auto& [name, value] : r.headers) {
    if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) continue;
    out += name + ": " + value + "\r\n";
  }
  if (!r.body.empty()) out += "Content-Type: " + r.content_type + "\r\n";
  if (r.status != 204 && r.status != 304) out += fmt::format("Content-Length: {}\r\n", r.body.size());
  if (!keep_alive) {
    out += "Connection: close\r\n";
  } else if (version < 11) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  if (!head) out += r.body;
  return out;
}

// Whether any Expect line of the head asks for "100-continue": a field
// given on several lines is one list.
bool expects_continue(const api::v1::FieldList& fields) {
  for (const auto& [name, value] : fields) {
    if (!beast::iequals(name, "Expect")) continue;
    for (const auto token : http::token_list(value)) {
      if (beast::iequals(token, "100-continue")) return true;
    }
  }
  return false;
}

bool quiet_end(beast::error_code ec) {
  return ec == http::error::end_of_stream || ec == net::error::eof || ec == net::error::connection_reset ||
         ec == net::error::operation_aborted || ec == net::error::broken_pipe || ec == net::error::bad_descriptor;
}

}  // namespace

void SessionSet::add(const std::shared_ptr<Session>& s) {
  std::lock_guard lock(mutex_);
  sessions_[s.get()] = s;
}

void SessionSet::remove(const Session* s) {
  std::lock_guard lock(mutex_);
  sessions_.erase(s);
}

std::vector<std::shared_ptr<Session>> SessionSet::snapshot() const {
  std::vector<std::shared_ptr<Session>> out;
  std::lock_guard lock(mutex_);
  for (const auto& [key, weak] : sessions_) {
    if (auto s = weak.lock()) out.push_back(std::move(s));
  }
  return out;
}

std::size_t SessionSet::size() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

Session::Session(net::ip::tcp::socket socket, std::unique_ptr<ConnectionLimits::Slot> slot, std::string peer,
                 ListenerContext& context)
    : stream_(std::move(socket)),
      buffer_(std::size_t{parser_head_limit(context.options.max_header_bytes)} +
              static_cast<std::size_t>(context.options.max_body_bytes) + 65536),
      slot_(std::move(slot)),
      peer_(std::move(peer)),
      context_(context) {}

Session::~Session() { context_.sessions.remove(this); }

void Session::start() {
  context_.sessions.add(shared_from_this());
  slot_->on_displace([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->displace();
  });
  // Workers write answers without waiting; async operations are unaffected.
  beast::error_code ec;
  stream_.socket().non_blocking(true, ec);
  net::post(stream_.get_executor(), [self = shared_from_this()] { self->wait_for_request(); });
}

void Session::shut_down() {
  net::post(stream_.get_executor(), [self = shared_from_this()] {
    if (self->state_ == State::waiting) self->close();
  });
}

void Session::cut() {
  net::post(stream_.get_executor(), [self = shared_from_this()] {
    // A worker may be writing the answer: the close waits for its report.
    if (self->state_ == State::working) {
      self->cut_pending_ = true;
    } else {
      self->close();
    }
  });
}

void Session::displace() {
  net::post(stream_.get_executor(), [self = shared_from_this()] { self->on_displaced(); });
}

void Session::on_displaced() {
  switch (state_) {
    case State::reading:
      if (parser_) {
        context_.events.note(ConnectionEvent::displaced,
                             access_line(method_, path_, 503, elapsed_ms()) +
                                 (parser_->is_header_done() ? " (request body not complete"
                                                            : " (request head not complete") +
                                 "; closed to make room for a new connection)");
      }
      return close();
    case State::working:
      // A worker owns the socket: its report decides.
      displaced_ = true;
      return;
    case State::writing:
      if (!past_allowance()) {
        displaced_ = true;  // displaced in the moment it became busy: its answer goes out whole first
        return;
      }
      note_pipelined_displacement();
      return close();
    default:
      return close();
  }
}

void Session::note_pipelined_displacement() {
  context_.events.note(ConnectionEvent::displaced,
                       access_line(method_, path_, 503, elapsed_ms()) +
                           " (pipelined requests not answered; closed to make room for a new connection)");
}

bool Session::past_allowance() const { return queued_run_ > context_.options.max_queued_requests; }

double Session::elapsed_ms() const {
  return std::chrono::duration<double, std::milli>(Clock::now() - start_).count();
}

bool Session::request_queued() {
  if (buffer_.size() > 0) return true;
  beast::error_code ec;
  return stream_.socket().available(ec) > 0 && !ec;
}

void Session::wait_for_request() {
  if (context_.stopping) return close();
  state_ = State::waiting;
  slot_->waiting();
  if (buffer_.size() > 0) return read_head();  // the next pipelined request is here already
  // Nothing holds a thread while the connection is idle; the deadline
  // closes it.
  stream_.expires_after(first_request_ ? context_.options.header_timeout : context_.options.keep_alive_timeout);
  stream_.async_read_some(buffer_.prepare(std::min<std::size_t>(4096, buffer_.max_size() - buffer_.size())),
                          [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                            if (self->state_ == State::closed) return;
                            if (ec) return self->close();
                            self->buffer_.commit(n);
                            self->read_head();
                          });
}

void Session::read_head() {
  state_ = State::reading;
  first_request_ = false;
  start_ = Clock::now();
  method_.clear();
  path_.clear();
  head_ = false;
  parser_.emplace(HeadBounds{context_.options.max_header_bytes, context_.options.max_header_count},
                  static_cast<std::uint64_t>(context_.options.max_body_bytes));
  stream_.expires_after(context_.options.header_timeout);
  http::async_read_header(stream_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, std::size_t head_bytes) {
                            self->on_head(ec, head_bytes);
                          });
}

void Session::on_head(beast::error_code ec, std::size_t head_bytes) {
  if (state_ == State::closed) return;
  // Still waiting, and displaceable, until the promised body is in too.
  method_ = parser_->method();
  if (RequestTarget t; split_target(parser_->target(), t)) path_ = std::move(t.path);
  if (ec) return on_read_error(ec);
  // The parser's own bound is looser: the head is counted whole, from the
  // request line to the blank line that ends it, as the limit is stated.
  if (static_cast<std::int64_t>(head_bytes) > context_.options.max_header_bytes) {
    return refuse(431, "Request header fields too large.");
  }
  if (parser_->is_done()) return dispatch();
  if (expects_continue(parser_->fields())) {
    auto interim = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
    stream_.expires_after(kWriteTimeout);
    http::async_write(stream_, *interim, [self = shared_from_this(), interim](beast::error_code wec, std::size_t) {
      if (self->state_ == State::closed) return;
      if (wec) return self->close();
      self->read_body();
    });
    return;
  }
  read_body();
}

void Session::read_body() {
  stream_.expires_after(context_.options.body_timeout);
  http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->on_body(ec);
  });
}

void Session::on_body(beast::error_code ec) {
  if (state_ == State::closed) return;
  if (ec) return on_read_error(ec);
  dispatch();
}

void Session::on_read_error(beast::error_code ec) {
  if (parser_ && parser_->refusal()) {
    const ParseRefusal why = *parser_->refusal();
    return refuse(why.status, why.detail);
  }
  const bool in_trailer = parser_ && parser_->in_trailer();
  // Past the head, the body's bytes leave the buffer as they are read: only
  // a chunked body's trailer (or a chunk line as long) can fill it.
  const bool past_head = parser_ && parser_->is_header_done();
  if (ec == http::error::buffer_overflow && past_head) return refuse(431, "Request trailer fields too large.");
  if (ec == http::error::header_limit) {
    if (in_trailer) return refuse(431, "Request trailer fields too large.");
    // An unfinished start line means the target alone was too long.
    return method_.empty() || path_.empty() ? refuse(414, "Request line too long.")
                                            : refuse(431, "Request header fields too large.");
  }
  if (ec == http::error::body_limit) return refuse(413, "Request body too large.");
  if (ec == http::error::buffer_overflow) return refuse(431, "Request header fields too large.");
  if (ec == beast::error::timeout) {
    // The deadline has closed the socket already: nothing can be answered.
    context_.events.note(ConnectionEvent::timed_out,
                         access_line(method_, path_, 408, elapsed_ms()) + " (request not complete in time; closed)");
    return close();
  }
  if (quiet_end(ec) || ec == http::error::partial_message) return close();
  refuse(400, "Malformed request: " + ec.message() + (in_trailer ? " in the trailer." : "."));
}

void Session::dispatch() {
  RequestTarget target;
  if (!split_target(parser_->target(), target)) return refuse(400, "Malformed request: the target is not a path.");
  head_ = method_ == "HEAD";
  // Every Connection line of the head, and none of the trailer's.
  keep_alive_ = parser_->head_keep_alive();
  version_ = parser_->version();
  api::v1::Request record;
  record.method = head_ ? "GET" : method_;
  record.path = std::move(target.path);
  record.query = std::move(target.query);
  record.headers = std::move(parser_->fields());
  record.body = std::move(parser_->body());
  record.peer_address = peer_;
  parser_.reset();

  // A run of requests sent before their turn keeps a connection busy as
  // long as its client likes, so past the allowance (none by default) one
  // earns no more than a waiting connection.
  if (!past_allowance()) slot_->busy();
  state_ = State::working;
  stream_.expires_never();
  auto self = shared_from_this();
  if (api::v1::Router::answered_at_once(record)) return answer(context_.router.handle(record));
  const bool queued =
      context_.workers.submit([self, record = std::move(record)] { self->answer(self->context_.router.handle(record)); });
  if (!queued) send(error_answer(503, "The server is shutting down."), true);
}

void Session::answer(const api::v1::Response& response) {
  // Runs on a worker while the connection is `working`: no other operation
  // touches the socket until the report below reaches the strand. The
  // answer usually fits the socket buffer, so it leaves from here at once
  // instead of waiting for an I/O thread; what does not fit goes from the
  // strand.
  const bool keep_alive = keep_alive_ && !context_.stopping;
  auto wire = std::make_shared<std::string>(wire_text(response, head_, keep_alive, version_));
  // The next request was sent before its turn if any of it is here before
  // this answer starts going out; one sent after reading it never is.
  const bool next_queued = request_queued();
  std::size_t written = 0;
  beast::error_code ec;
  while (written < wire->size() && !ec) {
    written += stream_.socket().write_some(net::buffer(wire->data() + written, wire->size() - written), ec);
  }
  if (ec == net::error::would_block || ec == net::error::try_again) ec = {};
  net::post(stream_.get_executor(), [self = shared_from_this(), wire, written, ec, status = response.status,
                                     keep_alive, next_queued] {
    self->state_ = State::writing;
    self->queued_run_ = next_queued ? self->queued_run_ + 1 : 0;
    if (self->displaced_ && self->past_allowance()) {
      self->note_pipelined_displacement();
      self->cut_pending_ = true;
    }
    if (self->cut_pending_ || ec || written == wire->size()) return self->finish_write(ec, status, !keep_alive);
    // The rest waits for the client to read. One that sends requests
    // instead holds the slot for nothing it takes: past the allowance it
    // may be displaced.
    if (self->past_allowance()) self->slot_->waiting();
    self->write_rest(std::move(wire), written, status, !keep_alive);
  });
}

void Session::send(const api::v1::Response& response, bool close) {
  if (state_ == State::closed) return;
  state_ = State::writing;
  const bool keep_alive = !close && keep_alive_ && !context_.stopping;
  write_rest(std::make_shared<std::string>(wire_text(response, head_, keep_alive, version_)), 0, response.status,
             !keep_alive);
}

void Session::write_rest(std::shared_ptr<std::string> wire, std::size_t from, int status, bool close) {
  stream_.expires_after(kWriteTimeout);
  net::async_write(stream_, net::buffer(wire->data() + from, wire->size() - from),
                   [self = shared_from_this(), wire, status, close](beast::error_code ec, std::size_t) {
                     self->finish_write(ec, status, close);
                   });
}

void Session::finish_write(beast::error_code ec, int status, bool close_after) {
  context_.answers.note(answer_kind(status), access_line(method_, path_, status, elapsed_ms()));
  if (state_ == State::closed) return;
  if (cut_pending_ || ec) return close();
  if (close_after) return drain_ ? close_after_draining() : close();
  if (displaced_) return close();
  wait_for_request();
}

void Session::refuse(int status, const std::string& detail) {
  parser_.reset();
  keep_alive_ = false;
  drain_ = true;
  send(error_answer(status, detail), true);
}

void Session::close_after_draining() {
  beast::error_code ec;
  stream_.socket().shutdown(net::ip::tcp::socket::shutdown_send, ec);
  stream_.expires_after(kDrainTimeout);  // once: a trickle cannot prolong it
  drain_some();
}

void Session::drain_some() {
  stream_.async_read_some(net::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (self->state_ == State::closed) return;
    if (ec) return self->close();
    self->drain_some();
  });
}

void Session::close() {
  if (state_ == State::closed) return;
  state_ = State::closed;
  beast::error_code ec;
  stream_.socket().shutdown(net::ip::tcp::socket::shutdown_both, ec);
  stream_.close();
}

}  // namespace qorv::server::listener
