// Caps on open connections, in all and per client address. A connection
// holds a Slot for its whole life; a refused one never gets one.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace qorv::server::listener {

class ConnectionLimits {
 public:
  ConnectionLimits(std::int64_t total, std::int64_t per_client);

  class Slot {
   public:
    Slot(ConnectionLimits& owner, std::string address) : owner_(owner), address_(std::move(address)) {}
    ~Slot() { owner_.release(address_); }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

   private:
    ConnectionLimits& owner_;
    std::string address_;
  };

  // A slot for one more connection from `address`, or nullptr with `why`
  // set when a cap is reached.
  std::unique_ptr<Slot> acquire(const std::string& address, std::string& why);
  std::int64_t open() const;

 private:
  void release(const std::string& address);

  const std::int64_t total_;
  const std::int64_t per_client_;
  mutable std::mutex mutex_;
  std::int64_t open_ = 0;
  std::unordered_map<std::string, std::int64_t> per_address_;
};

}  // namespace qorv::server::listener
