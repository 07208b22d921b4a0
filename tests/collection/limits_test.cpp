// Memory-limit parsing, byte formatting and the limits a collection derives
// from the mode and the available memory.
#include <gtest/gtest.h>

#include "qorv/dataset/collection/collection.hpp"
#include "qorv/dataset/collection/limits.hpp"
#include "support/test_helpers.hpp"

namespace qorv::dataset {
namespace {

using test::error_of;

// The 64-bit type matters in products such as 512 * MiB, which are compared with std::int64_t byte
// counts.
constexpr std::int64_t MiB = std::int64_t{1} << 20;

// Replaces the memory probe for one test.
class ProbeScope {
 public:
  // _set_memory_probe hands back the probe it replaces, so installing the new one and remembering
  // the old one is a single step.
  explicit ProbeScope(MemoryProbe probe) : previous_(_set_memory_probe(probe)) {}
  // Restoring in the destructor also covers a test body that throws, so a fake memory figure
  // cannot leak into the next test.
  ~ProbeScope() { _set_memory_probe(previous_); }

 private:
  MemoryProbe previous_;
};

// Fixed memory figures chosen around the bounds of the default limit: a quarter of 6 GiB lies
// between them, a quarter of 40 or 64 GiB is above the upper one, and a quarter of 512 MiB is
// below the lower one.
std::int64_t avail_2g() { return 2 * _GIB; }
std::int64_t avail_6g() { return 6 * _GIB; }
std::int64_t avail_40g() { return 40 * _GIB; }
std::int64_t avail_64g() { return 64 * _GIB; }
std::int64_t avail_512m() { return 512 * MiB; }
// Stands for a platform without a memory figure; the exception has to be absorbed by the code that
// asks, which then falls back to 1 GiB.
std::int64_t probe_fails() { throw std::runtime_error("no memory figure"); }

// Spaces and letter case do not count, "GB" is decimal and "GiB" binary. With a unit the number
// may have a fraction or an exponent, and the product is cut down to whole bytes, so "1.9b" gives
// 1. Without a unit the text must be a whole number.
TEST(MemoryLimit, AcceptedForms) {
  const std::pair<MemoryLimit, std::int64_t> cases[] = {
      {std::string("4 GiB"), 4 * _GIB},
      {std::string("4gib"), 4 * _GIB},
      {std::string("4 G i B"), 4 * _GIB},
      {std::string(" 4 GIB "), 4 * _GIB},
      {std::string("4 GB"), 4'000'000'000},
      {std::string("1.5 GB"), 1'500'000'000},
      {std::string("0.5kb"), 500},
      {std::string("0.5 KiB"), 512},
      {std::string("1e3kb"), 1'000'000},
      {std::string("1.9b"), 1},
      {std::string("0.25 MiB"), 262'144},
      {std::string("2048"), 2048},
      {std::string("+2048"), 2048},
      {std::int64_t{2048}, 2048},
      {std::int64_t{1} << 32, 4 * _GIB},
  };
  for (const auto& [value, bytes] : cases) EXPECT_EQ(_parse_memory_limit(value), bytes);
}

// The message shows how far parsing got. Text without a known unit is quoted whole, while with a
// unit only the part before it is quoted, so "4xb" complains about '4x' and "kb" about ''. A
// floating-point value is refused even when it is whole, as 4096.0 is.
TEST(MemoryLimit, RefusedForms) {
  const std::pair<MemoryLimit, std::string> value_errors[] = {
      {std::string("2048.0"), "invalid memory_limit: '2048.0'"},
      {std::string("4g"), "invalid memory_limit: '4g'"},
      {std::string(""), "invalid memory_limit: ''"},
      {4.5e9, "invalid memory_limit: 4500000000.0"},
      {4096.0, "invalid memory_limit: 4096.0"},
      {std::string("-5"), "memory_limit must be positive"},
      {std::string("0"), "memory_limit must be positive"},
      {std::string("0gb"), "memory_limit must be positive"},
      {std::string("-1mb"), "memory_limit must be positive"},
      {std::int64_t{-1}, "memory_limit must be positive"},
      {std::int64_t{0}, "memory_limit must be positive"},
      // Positive before the unit but less than one byte: no usable limit.
      {std::string("0.1 b"), "memory_limit must be positive"},
      {std::string("kb"), "could not convert string to float: ''"},
      {std::string("4xb"), "could not convert string to float: '4x'"},
      {std::string("nangb"), "cannot convert float NaN to integer"},
      {std::string("infgb"), "cannot convert float infinity to integer"},
  };
  for (const auto& [value, message] : value_errors) {
    EXPECT_EQ(error_of<core::ValueError>([&] { _parse_memory_limit(value); }), message);
  }
  // A bool is an alternative of its own in MemoryLimit, so true must not pass as a limit of one
  // byte. It is a TypeError, unlike the bad values above.
  for (bool flag : {true, false}) {
    EXPECT_EQ(error_of<core::TypeError>([&] { _parse_memory_limit(MemoryLimit(flag)); }),
              "memory_limit must be a byte count or a string such as '4 GiB'");
  }
}

// The bounds are 256 MiB and 8 GiB: 40 GiB / 4 = 10 GiB is lowered to 8 GiB, 6 GiB / 4 =
// 1,610,612,736 bytes is kept, and 512 MiB / 4 = 128 MiB is raised to 256 MiB.
TEST(MemoryLimit, DefaultIsAQuarterOfAvailableMemoryWithinBounds) {
  const std::pair<MemoryProbe, std::int64_t> cases[] = {
      {avail_40g, 8 * _GIB}, {avail_6g, 1'610'612'736}, {avail_512m, 256 * MiB}, {probe_fails, _GIB}};
  for (const auto& [probe, bytes] : cases) {
    ProbeScope scope(probe);
    EXPECT_EQ(_parse_memory_limit(std::nullopt), bytes);
  }
}

TEST(FormatBytes, Thresholds) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0 B"},          {1023, "1023 B"},          {1024, "1.0 KiB"},          {1280, "1.2 KiB"},
      {MiB - 1, "1024.0 KiB"}, {_GIB, "1.00 GiB"}, {5 * _GIB, "5.00 GiB"}, {3 * MiB / 2, "1.5 MiB"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(_format_bytes(value), text) << value;
}

TEST(CollectionLimits, DerivedFromModeAndMemory) {
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of one.
  const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  const std::int64_t cpu_workers = std::min<std::int64_t>(cpus, 4);
  struct Case {
    MemoryProbe probe;
    std::string mode;
    std::int64_t memory, cache, max_open, workers;
  };
  const Case cases[] = {
      {avail_2g, "native_cpu", 512 * MiB, _GIB, 8, cpu_workers},
      {avail_64g, "native_cpu", 8 * _GIB, 4 * _GIB, 8, cpu_workers},
      {avail_512m, "native_cpu", 256 * MiB, _GIB, 8, cpu_workers},
      {avail_64g, "native_wgpu", 8 * _GIB, _GIB, 2, 1},
      {avail_64g, "native_cuda", 8 * _GIB, _GIB, 2, 1},
      {avail_64g, "tcnn_cuda", 8 * _GIB, 4 * _GIB, 8, 1},
      {probe_fails, "native_cpu", _GIB, _GIB, 8, cpu_workers},
  };
  for (const auto& c : cases) {
    // The probe has to be in place before the collection is built, as the constructor derives the
    // limits from it.
    ProbeScope scope(c.probe);
    QORVCollection col({.mode = c.mode});
    EXPECT_EQ(col.memory_limit, c.memory) << c.mode;
    EXPECT_EQ(col.cache_limit, c.cache) << c.mode;
    EXPECT_EQ(col.max_open, c.max_open) << c.mode;
    EXPECT_EQ(col.workers, c.workers) << c.mode;
    // The chunk pool must have been given the same limit as the public field shows.
    EXPECT_EQ(col.cache_info()["cache_limit"], c.cache);
  }
}

TEST(CollectionLimits, GivenValuesAndTheirErrors) {
  QORVCollection given({.memory_limit = std::string("4 GiB"), .cache_limit = std::int64_t{12345}, .max_open = 3,
                        .workers = 3});
  EXPECT_EQ(given.memory_limit, 4 * _GIB);
  EXPECT_EQ(given.cache_limit, 12345);
  EXPECT_EQ(given.max_open, 3);
  EXPECT_EQ(given.workers, 3);  // accepted whatever the mode

  // The cache limit goes through the same parser as the memory limit, so its error also says
  // memory_limit.
  EXPECT_EQ(error_of<core::ValueError>([] { QORVCollection c({.cache_limit = std::string("0")}); }),
            "memory_limit must be positive");
  EXPECT_EQ(error_of<core::ValueError>([] { QORVCollection c({.max_open = 0}); }), "max_open must be positive");
  EXPECT_EQ(error_of<core::ValueError>([] { QORVCollection c({.workers = -1}); }), "workers must be positive");
  // The first bad option in order is the one reported.
  EXPECT_EQ(error_of<core::ValueError>([] { QORVCollection c({.memory_limit = std::int64_t{0}, .max_open = 0}); }),
            "memory_limit must be positive");
}

// Only a date-time object in UTC gets the "Z" ending. Another offset is kept, a missing one adds
// nothing, and a fraction is written with six digits, so .250 becomes .250000.
TEST(TimeKey, Forms) {
  const auto utc = core::from_isoformat("2021-03-04T05:06:07+00:00");
  EXPECT_EQ(_time_key(utc), "2021-03-04T05:06:07Z");
  EXPECT_EQ(_time_key(core::from_isoformat("2021-03-04T05:06:07.250+00:00")), "2021-03-04T05:06:07.250000Z");
  EXPECT_EQ(_time_key(core::from_isoformat("2021-03-04T05:06:07")), "2021-03-04T05:06:07");
  EXPECT_EQ(_time_key(core::from_isoformat("2021-03-04T05:06:07+02:00")), "2021-03-04T05:06:07+02:00");
  // Strings pass through untouched, so this text and the UTC object for the same instant give
  // different keys.
  EXPECT_EQ(_time_key(std::string("2021-03-04T05:06:07+00:00")), "2021-03-04T05:06:07+00:00");
  EXPECT_EQ(_time_key(std::string("2021-03-04")), "2021-03-04");
  EXPECT_EQ(_time_key(std::int64_t{3}), "3");
  EXPECT_EQ(_time_key(0.5), "0.5");
}

}  // namespace
}  // namespace qorv::dataset
