/*
 * Covers array storage, the npy format, half-precision rounding, environment lookups and thread
 * hand-over. The npy case writes into a folder under the system's temporary directory and removes
 * it at the end. The environment case reuses one variable name, so each lookup depends on the
 * latest ScopedEnv before it.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "qorv/core/env.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/float16.hpp"
#include "qorv/core/ndarray.hpp"
#include "qorv/core/npy.hpp"
#include "qorv/core/sync.hpp"

using namespace qorv::core;

TEST(NdArray, ViewsShareStorageAndCloneDoesNot) {
  NdArray<float> a({2, 3, 4});
  for (std::int64_t i = 0; i < a.size(); ++i) a[i] = static_cast<float>(i);
  // Elements lie in row-major order: 1 * 12 + 2 * 4 + 3 = 23.
  EXPECT_EQ(a(1, 2, 3), 23.0f);
  auto v = a.view(1);
  EXPECT_EQ(v.shape(), (Shape{3, 4}));
  // The view fixes the first axis at 1, so its first element is a[12] and the write shows through
  // a.
  v(0, 0) = -1;
  EXPECT_EQ(a(1, 0, 0), -1.0f);
  auto c = a.clone();
  c[0] = 99;
  EXPECT_EQ(a[0], 0.0f);
  EXPECT_THROW(a.view(2), IndexError);
  EXPECT_THROW(a.reshape({5}), ValueError);
  EXPECT_EQ(shape_str({5}), "(5,)");
}

TEST(Npy, RoundTripsAndRefusesWhatItCannotRead) {
  const auto dir = std::filesystem::temp_directory_path() / "qorv_npy_test";
  std::filesystem::create_directories(dir);
  NdArray<std::uint16_t> a({2, 3});
  for (std::int64_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint16_t>(i * 1000);
  save_npy(dir / "a.npy", a);
  const auto back = load_npy(dir / "a.npy");
  EXPECT_EQ(back.descr, "<u2");
  EXPECT_EQ(back.shape, (Shape{2, 3}));
  EXPECT_EQ(npy_as<std::uint16_t>(back)[5], 5000);
  EXPECT_EQ(npy_to_float32(back)[4], 4000.0f);
  const Bytes raw = encode_npy("<f4", {3}, Bytes(12, 0));
  // Three 4-byte floats make 12 bytes of data, so a remainder of 12 means the header fills whole
  // 64-byte blocks.
  EXPECT_EQ((raw.size()) % 64, 12u);  // header padded to 64 bytes
  Bytes truncated(raw.begin(), raw.end() - 1);
  EXPECT_THROW(decode_npy(truncated), ValueError);
  std::string obj = "\x93NUMPY\x01\x00";
  std::string header = "{'descr': '|O', 'fortran_order': False, 'shape': (1,), }\n";
  obj += static_cast<char>(header.size());
  obj += '\0';
  obj += header;
  EXPECT_THROW(decode_npy(as_bytes(obj)), ValueError);
  std::filesystem::remove_all(dir);
}

TEST(Float16, RoundsToNearestEven) {
  EXPECT_EQ(f16_bits(1.0f), 0x3C00);
  EXPECT_EQ(f16_value(0x3C00), 1.0f);
  // 65520 lies midway between 65504, the largest finite half, and 65536.
  EXPECT_EQ(f16_bits(65520.0f), 0x7C00);               // rounds up to infinity
  EXPECT_EQ(f16_bits(1.0f + 1.0f / 2048), 0x3C00);      // tie goes to even
  // Steps above 1.0 are 1/1024, so this is midway between 0x3C01 and 0x3C02, and the even one
  // wins.
  EXPECT_EQ(f16_bits(1.0f + 3.0f / 2048), 0x3C02);
}

TEST(Env, PythonNumberRules) {
  ScopedEnv a("QORV_TEST_ENV", " 42 ");
  EXPECT_EQ(env_int("QORV_TEST_ENV"), 42);
  ScopedEnv b("QORV_TEST_ENV", "4.5");
  // Text that is no integer counts as no value, so the default of 7 is returned further down.
  EXPECT_FALSE(env_int("QORV_TEST_ENV").has_value());
  EXPECT_EQ(env_float("QORV_TEST_ENV"), 4.5);
  EXPECT_EQ(env_int("QORV_TEST_ENV", 7), 7);
  ScopedEnv c("QORV_TEST_ENV", std::nullopt);
  EXPECT_EQ(env_text("QORV_TEST_ENV", "dflt"), "dflt");
}

TEST(Sync, QueueClosesAndThreadsJoin) {
  BoundedQueue<int> q(2);
  std::vector<int> got;
  {
    NamedThread consumer("qorv-test-consumer", [&] {
      EXPECT_EQ(current_thread_name(), "qorv-test-consumer");
      while (auto v = q.get()) got.push_back(*v);
    });
    // With room for 2 items, 100 puts succeed only as the consumer drains the queue.
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(q.put(i));
    // Closing ends the consumer's loop once the queue is drained; without it, the join at the end
    // of this scope would never finish. That join also makes reading got afterwards free of races.
    q.close();
  }
  EXPECT_EQ(got.size(), 100u);
  EXPECT_FALSE(q.put(1));
  Event e;
  EXPECT_FALSE(e.wait_for(std::chrono::milliseconds(1)));
  e.set();
  EXPECT_TRUE(e.wait_for(std::chrono::milliseconds(1)));
}
