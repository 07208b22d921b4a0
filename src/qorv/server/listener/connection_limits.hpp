// Caps on open connections, in all and per client address. A connection
// holds a Slot for its whole life; a refused one never gets one.
//
// At the total cap a new connection displaces the open one that has waited
// longest without having sent a whole request (idle between requests,
// trickling a head in, or waiting for the body its head promised): holding
// a socket open earns nothing, and neither does a head whose body never
// comes, so clients that only hold sockets cannot keep out one that asks
// promptly. Only when every connection is working on a request received in
// full is a new one refused. The cap per address never displaces: it only
// limits what one address may hold.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace qorv::server::listener {

class ConnectionLimits {
 public:
  enum class Refusal { total, per_client };
  // The `detail` of the 503 that answers a refused connection.
  static const char* refusal_detail(Refusal refusal);

  ConnectionLimits(std::int64_t total, std::int64_t per_client);

  class Slot {
   public:
    ~Slot() { owner_.release(*this); }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    // What closes the connection when it is displaced; called from the
    // accepting thread, at most once, never under the caps' lock.
    void on_displace(std::function<void()> close);
    // The connection waits for a request from now on (a new one does from
    // the start) / has received one in full, head and body.
    void waiting();
    void busy();

   private:
    friend class ConnectionLimits;
    Slot(ConnectionLimits& owner, std::string address) : owner_(owner), address_(std::move(address)) {}

    ConnectionLimits& owner_;
    std::string address_;
    std::function<void()> close_;
    // Place in the owner's queue of waiting connections, when in it.
    std::list<Slot*>::iterator queued_{};
    bool in_queue_ = false;
    bool displaced_ = false;
  };

  // A slot for one more connection from `address`, waiting for its first
  // request, or nullptr with `why` set when a cap is reached and no
  // connection can make room.
  std::unique_ptr<Slot> acquire(const std::string& address, Refusal& why);
  // Connections open, those displaced but not yet closed included.
  std::int64_t open() const;

 private:
  void release(Slot& slot);
  void dequeue(Slot& slot);

  const std::int64_t total_;
  const std::int64_t per_client_;
  mutable std::mutex mutex_;
  std::int64_t open_ = 0;
  // Displaced connections that have not closed yet; they no longer count
  // against the total cap.
  std::int64_t closing_ = 0;
  std::unordered_map<std::string, std::int64_t> per_address_;
  // Connections waiting for a whole request, longest waiting first.
  std::list<Slot*> waiting_;
};

}  // namespace qorv::server::listener
