/*
 * Keeps the connection counts and the queue of waiting slots under one mutex. acquire counts a
 * connection in and queues its slot; busy takes the slot out, waiting puts it back at the end, and
 * the slot's destructor counts it out through release. A displaced slot stays in open_ until it is
 * destroyed, and closing_ offsets it meanwhile.
 */
#include "qorv/server/listener/connection_limits.hpp"

namespace qorv::server::listener {

const char* ConnectionLimits::refusal_detail(Refusal refusal) {
  return refusal == Refusal::per_client ? "Too many open connections from this address." : "Too many open connections.";
}

ConnectionLimits::ConnectionLimits(std::int64_t total, std::int64_t per_client)
    : total_(total), per_client_(per_client) {}

std::unique_ptr<ConnectionLimits::Slot> ConnectionLimits::acquire(const std::string& address, Refusal& why) {
  std::function<void()> close_displaced;
  std::unique_ptr<Slot> slot;
  {
    std::lock_guard lock(mutex_);
    auto& mine = per_address_[address];
    if (mine >= per_client_) {
      why = Refusal::per_client;
      return nullptr;
    }
    // With total_ 100, open_ 101 and closing_ 1, the cap is reached and another connection must
    // give way.
    if (open_ - closing_ >= total_) {
      // The longest waiting connection that can be closed makes room.
      auto it = waiting_.begin();
      while (it != waiting_.end() && !(*it)->close_) ++it;
      if (it == waiting_.end()) {
        // The lookup above may have just created this entry at 0; kept, it would grow the map with
        // each refused address.
        if (mine == 0) per_address_.erase(address);
        why = Refusal::total;
        return nullptr;
      }
      Slot& victim = **it;
      dequeue(victim);
      victim.displaced_ = true;
      close_displaced = std::move(victim.close_);
      ++closing_;
    }
    ++mine;
    ++open_;
    slot.reset(new Slot(*this, address));
    slot->queued_ = waiting_.insert(waiting_.end(), slot.get());
    slot->in_queue_ = true;
  }
  // Runs after the lock is released, since a callback that destroyed a slot would lock mutex_
  // again in release.
  if (close_displaced) close_displaced();
  return slot;
}

std::int64_t ConnectionLimits::open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

// The caller holds mutex_. The flag guards queued_, which is no longer a valid iterator once
// erased.
void ConnectionLimits::dequeue(Slot& slot) {
  if (!slot.in_queue_) return;
  waiting_.erase(slot.queued_);
  slot.in_queue_ = false;
}

void ConnectionLimits::release(Slot& slot) {
  std::lock_guard lock(mutex_);
  dequeue(slot);
  --open_;
  if (slot.displaced_) --closing_;
  const auto it = per_address_.find(slot.address_);
  if (it != per_address_.end() && --it->second <= 0) per_address_.erase(it);
}

void ConnectionLimits::Slot::on_displace(std::function<void()> close) {
  std::lock_guard lock(owner_.mutex_);
  if (!displaced_) close_ = std::move(close);
}

void ConnectionLimits::Slot::waiting() {
  std::lock_guard lock(owner_.mutex_);
  // A connection already waiting keeps its place: neither a trickled head
  // nor one that promises a body makes it younger.
  if (displaced_ || in_queue_) return;
  queued_ = owner_.waiting_.insert(owner_.waiting_.end(), this);
  in_queue_ = true;
}

void ConnectionLimits::Slot::busy() {
  std::lock_guard lock(owner_.mutex_);
  owner_.dequeue(*this);
}

}  // namespace qorv::server::listener
