// The three folder layouts that date their own frames, small and with
// known dates, for the tests of a date window: a dated folder whose names
// carry a time of day, the same frames as an array folder, and year files.
// Every frame holds its own values, so a frame read at another index is
// told apart.
#pragma once

#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "encoder/raster_fixtures.hpp"
#include "qorv/core/datetime.hpp"
#include "qorv/core/json.hpp"
#include "qorv/encoder/array_folder/array_folder.hpp"
#include "support/test_helpers.hpp"

namespace qorv::test {

struct WindowedLayout {
  std::string name;
  std::filesystem::path input;
  std::optional<std::string> dataset_mode;
  std::optional<core::Json> layout;
  std::vector<core::DateTime> dates;  // every frame's, in frame order
};

// 6 x 6 float32 values of frame `f`, apart from every other frame's.
inline std::vector<double> windowed_frame_values(int f) {
  std::vector<double> v(36);
  for (int p = 0; p < 36; ++p) v[static_cast<std::size_t>(p)] = 0.1 + 0.15 * f + 0.02 * std::sin(0.7 * p + f);
  return v;
}

// Five frames named as Sentinel-2 names date them, 2015-07-11T10:00:08 to
// 2015-09-09T10:00:17.
inline WindowedLayout windowed_dated_folder(const std::filesystem::path& dir) {
  WindowedLayout l{.name = "dated folder", .input = dir / "tifs"};
  int f = 0;
  for (const char* stamp : {"20150711T100008", "20150731T100009", "20150820T100728", "20150830T100547",
                            "20150909T100017"}) {
    write_tiff((l.input / fmt::format("s2_D{}_.tif", stamp)).string(),
               {.width = 6, .height = 6, .type = GDT_Float32, .values = windowed_frame_values(f++)});
    const std::string s(stamp);
    l.dates.push_back(core::from_isoformat(fmt::format("{}-{}-{}T{}:{}:{}", s.substr(0, 4), s.substr(4, 2),
                                                       s.substr(6, 2), s.substr(9, 2), s.substr(11, 2),
                                                       s.substr(13, 2))));
  }
  return l;
}

// The dated folder's frames as an array folder.
inline WindowedLayout windowed_array_folder(const std::filesystem::path& dir) {
  WindowedLayout l = windowed_dated_folder(dir);
  captured_stdout([&] { encoder::convert_tif_folder_to_npy(l.input, dir / "npy", {}); });
  l.name = "array folder";
  l.input = dir / "npy";
  l.dataset_mode = "npy";
  return l;
}

// One variable's files of 2020 and 2021, three bands ten days apart each:
// frames dated 2020-01-01, 01-11, 01-21, 2021-01-01, 01-11, 01-21.
inline WindowedLayout windowed_year_files(const std::filesystem::path& dir) {
  WindowedLayout l{.name = "year files", .input = dir / "years", .dataset_mode = "dual_var_multiband"};
  l.layout = core::loads(R"({"variables": [{"subdir": "V", "scale": 1.0}], "bands_per_file": 3, "step_days": 10})");
  int f = 0;
  for (int year : {2020, 2021}) {
    std::vector<double> v;
    for (int b = 0; b < 3; ++b, ++f) {
      const std::vector<double> band = windowed_frame_values(f);
      v.insert(v.end(), band.begin(), band.end());
      l.dates.push_back(core::DateTime::from_ymd(year, 1, static_cast<unsigned>(1 + 10 * b)));
    }
    write_tiff((l.input / "V" / fmt::format("V_{}.tif", year)).string(),
               {.width = 6, .height = 6, .bands = 3, .type = GDT_Float32, .values = v});
  }
  return l;
}

// A date window given as texts (absent: that end is open) and the frames
// it takes, by index.
struct WindowCase {
  std::optional<std::string> start, end;
  std::vector<std::size_t> taken;
};

// Windows over the dated folder's frames (and the array folder's): both
// ends, a start alone and an end alone, each as a date alone and with a
// time of day, a bound equal to a frame's date, the instant beside it,
// and an offset.
inline std::vector<WindowCase> dated_folder_windows() {
  return {
      {"2015-07-31", "2015-08-20", {1, 2}},  // the end takes in its day: 2015-08-20T10:07:28
      {"2015-07-31T10:00:09", "2015-08-30T10:05:46", {1, 2}},
      {"2015-07-31T12:00:09+02:00", "2015-08-20T12:07:27+02:00", {1}},
      {"2015-08-20", std::nullopt, {2, 3, 4}},
      {"2015-08-20T10:07:29", std::nullopt, {3, 4}},
      {std::nullopt, "2015-07-31", {0, 1}},
      {std::nullopt, "2015-08-20T10:07:28", {0, 1, 2}},
      {std::nullopt, "2015-08-20T10:07:27", {0, 1}},
  };
}

inline std::vector<WindowCase> year_file_windows() {
  return {
      {"2020-01-11", "2021-01-01", {1, 2, 3}},
      {"2020-01-10T12:00:00", "2021-01-10T23:00:00", {1, 2, 3}},
      {"2020-01-21", std::nullopt, {2, 3, 4, 5}},
      {"2020-01-21T00:00:01", std::nullopt, {3, 4, 5}},
      {std::nullopt, "2020-01-11", {0, 1}},
      {std::nullopt, "2020-01-20T23:59:59", {0, 1}},
  };
}

inline std::optional<core::DateTime> window_date(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return core::from_isoformat(*text);
}

}  // namespace qorv::test
