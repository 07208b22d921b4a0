#include "qorv/server/listener/connection_limits.hpp"

namespace qorv::server::listener {

ConnectionLimits::ConnectionLimits(std::int64_t total, std::int64_t per_client)
    : total_(total), per_client_(per_client) {}

std::unique_ptr<ConnectionLimits::Slot> ConnectionLimits::acquire(const std::string& address, std::string& why) {
  std::lock_guard lock(mutex_);
  if (open_ >= total_) {
    why = "Too many open connections.";
    return nullptr;
  }
  auto& mine = per_address_[address];
  if (mine >= per_client_) {
    why = "Too many open connections from this address.";
    return nullptr;
  }
  ++mine;
  ++open_;
  return std::make_unique<Slot>(*this, address);
}

std::int64_t ConnectionLimits::open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

void ConnectionLimits::release(const std::string& address) {
  std::lock_guard lock(mutex_);
  --open_;
  const auto it = per_address_.find(address);
  if (it != per_address_.end() && --it->second <= 0) per_address_.erase(it);
}

}  // namespace qorv::server::listener
