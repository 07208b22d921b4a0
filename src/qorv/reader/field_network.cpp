// The program-wide network factory of mode "tcnn_cuda".
#include "qorv/reader/field_network.hpp"

#include <mutex>
#include <utility>

#include "qorv/core/network_plugin.hpp"

namespace qorv::reader {

namespace {
// A function-local static is built on first use, so a registration made during another file's
// static initialisation still finds a constructed mutex.
std::mutex& factory_mutex() {
  static std::mutex m;
  return m;
}
FieldNetworkFactory& factory_slot() {
  static FieldNetworkFactory factory;
  return factory;
}
}  // namespace

void register_field_network(FieldNetworkFactory factory) {
  std::lock_guard lock(factory_mutex());
  factory_slot() = std::move(factory);
}

FieldNetworkFactory registered_field_network() {
  std::lock_guard lock(factory_mutex());
  // Returns a copy made under the lock, so a later registration cannot change a factory already
  // handed out.
  return factory_slot();
}

FieldNetworkFactory field_network_on_demand() { return core::registered_or_from_plugin(registered_field_network); }

}  // namespace qorv::reader
