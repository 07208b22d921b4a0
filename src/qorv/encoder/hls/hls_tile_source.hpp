// One MGRS tile of HLS L30 and S30 granules as one source: frame t is the
// t-th granule taken in acquisition order (L30 first at equal times), ten
// canonical channels whatever the sensor (unobserved ones NaN), reflectance
// scaled, Fmask-screened. A granule within the filters is taken when every
// file it is read from reads whole on the grid most of the tile's files
// share; each one left out is named on one line with its reason,
// "[Critical] HLS granule left out: <folder> (<reason>)".
#pragma once

#include <array>
#include <optional>

#include "qorv/encoder/sources/data_source.hpp"

namespace qorv::encoder {

struct GranuleRecord {
  std::filesystem::path dir;
  std::int64_t sensor_id = 0;
  std::string tile;
  core::DateTime acquired;
};

// A granule folder within the filters that the source leaves out, and why.
struct LeftOutGranule {
  std::filesystem::path dir;
  std::string reason;
};

// The granules a scan takes and those it leaves out, each in frame order.
struct GranuleScan {
  std::vector<GranuleRecord> granules;
  std::vector<LeftOutGranule> left_out;
  // The acquisition times of the granules of the year the date window
  // leaves out (those are not read).
  std::vector<core::DateTime> outside_window;
};

struct HlsOptions {
  std::optional<std::int64_t> year;
  std::optional<core::DateTime> start;  // inclusive
  std::optional<core::DateTime> end;    // inclusive
  // [row0, row1, col0, col1] in the tile's grid; nullopt for the whole tile.
  std::optional<std::vector<std::int64_t>> spatial_window;
};

class HlsTileSource : public DataSource {
 public:
  explicit HlsTileSource(std::filesystem::path root, const HlsOptions& options = {});

  std::string name() const override { return "hls"; }
  std::string class_name() const override { return "HlsTileSource"; }
  // Rows and columns inside the spatial window; t may count back from the
  // end (-1 is the last frame).
  core::NdArray<float> read_window(std::int64_t t, std::int64_t r0, std::int64_t r1, std::int64_t c0,
                                   std::int64_t c1) override;
  core::NdArray<double> read_window_exact(std::int64_t t, std::int64_t r0, std::int64_t r1, std::int64_t c0,
                                          std::int64_t c1) override;
  // Every band and Fmask file of every granule folder under the root, the
  // granules outside the window and the ones left out too: each is a
  // file of the layout, which no output of the run may replace.
  std::vector<std::filesystem::path> read_files() const override;

  // Every granule folder at any depth under `root` of `year` that the date
  // window takes (window_takes, the rule of every layout), sorted by
  // (acquisition time, sensor id), its files checked on a few
  // threads (check_granule): one whose files read, all on the grid most of
  // the tile's files share (the shared_grid.hpp rule), is taken; the others
  // are left out with their reason. Granules of several tiles are all
  // taken that read, with no grid vote: the constructor refuses them.
  static GranuleScan scan_granules(const std::filesystem::path& root, std::optional<std::int64_t> year,
                                   const std::optional<core::DateTime>& start,
                                   const std::optional<core::DateTime>& end);

  std::filesystem::path root;
  std::optional<std::int64_t> year;
  std::optional<core::DateTime> start;  // as given, inclusive
  std::optional<core::DateTime> end;    // as given, inclusive
  // (row0, row1, col0, col1) as given; nullopt for the whole tile.
  std::optional<std::array<std::int64_t, 4>> _window;
  std::string tile;
  std::vector<GranuleRecord> granules;
  std::vector<LeftOutGranule> left_out;
  std::int64_t row0 = 0, col0 = 0;

 private:
  // The line of the granules the date window left out, when it left out any.
  void say_left_out(const std::vector<core::DateTime>& left_out) const;
  template <typename Out>
  core::NdArray<Out> read_scaled(std::int64_t t, std::int64_t r0, std::int64_t r1, std::int64_t c0, std::int64_t c1);
};

}  // namespace qorv::encoder
