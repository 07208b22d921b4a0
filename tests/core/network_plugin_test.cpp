#include <functional>

#include <gtest/gtest.h>

#include "qorv/core/network_plugin.hpp"

namespace {

using Factory = std::function<int()>;

Factory registry;
int entry_runs = 0;

const qorv::core::NetworkPluginApi* fake_entry(int) {
  static const qorv::core::NetworkPluginApi api;
  ++entry_runs;
  registry = [] { return 7; };
  return &api;
}

Factory registered() { return registry; }

}  // namespace

// A registry found empty opens the plugin, whose entry fills it, and is
// asked again; from then on the registered one is taken and the entry
// never runs again.
TEST(NetworkPlugin, RegisteredOrFromPluginOpensThePluginOnlyWhenNeeded) {
  qorv::core::use_linked_network_plugin(fake_entry);
  const Factory first = qorv::core::registered_or_from_plugin(registered);
  ASSERT_TRUE(first);
  EXPECT_EQ(first(), 7);
  EXPECT_EQ(entry_runs, 1);
  EXPECT_TRUE(qorv::core::registered_or_from_plugin(registered));
  EXPECT_EQ(entry_runs, 1);
}
