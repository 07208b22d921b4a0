// The windowed input layer of the encoder: every raster input, whatever its
// layout on disk, is one DataSource with public metadata fields and one
// reading primitive, read_window, which returns one frame over a pixel
// window as float32 (rows, columns, channels). The chunked encoder reads
// every chunk through it and never sees the layout.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qorv/core/datetime.hpp"
#include "qorv/core/ndarray.hpp"
#include "qorv/format/meta.hpp"

class GDALDataset;

namespace qorv::encoder {

// Pixel-to-world coefficients a, b, c, d, e, f (x = a*col + b*row + c,
// y = d*col + e*row + f).
using AffineList = std::array<double, 6>;

class DataSource {
 public:
  DataSource();
  // Closes the cached handles; errors are ignored.
  virtual ~DataSource();
  DataSource(const DataSource&) = delete;
  DataSource& operator=(const DataSource&) = delete;

  std::int64_t T = 0;
  std::int64_t H = 0;
  std::int64_t W = 0;
  std::int64_t C = 0;
  std::string dtype = "float32";  // element type of the stored data
  std::optional<std::string> crs;
  std::optional<AffineList> transform;
  // As the input declares it; a band value equal to it (NodataValue at
  // `dtype`) is a missing value wherever the source is read.
  std::optional<double> nodata;
  std::optional<std::vector<core::DateTime>> dates;
  std::optional<std::vector<std::int64_t>> sensor_ids;
  // When true a pixel is missing only where all its channels are NaN.
  bool keep_channel_nan = false;
  std::optional<std::vector<std::string>> band_names;
  std::optional<std::vector<double>> scales;  // physical value of one stored number, per channel
  std::optional<std::vector<format::SensorInfo>> sensors;
  // The ends of the date window a source chose its frames by (an HLS
  // layout's start and end, or the run's dates in their place, or the run's
  // dates over a layout that dates its own frames), each as
  // the source applied it: an end given as a date alone stands for the
  // last second of that day. Absent where no window chose the frames. A
  // plan counts the frames of this window and a run stores it, so both
  // hold the frames encoded and no others.
  std::optional<core::DateTime> window_start, window_end;

  // Keeps only the frames a date window takes (take_window_frames in
  // encoder/planner/plan_settings.hpp: the one rule of every layout, which
  // says in one line how many it leaves out, and refuses a window that
  // takes none), so T, dates, sensor_ids and every read hold those frames
  // alone, in their order; then records the window as window_start and
  // window_end. A source without dates, or a window without ends, is left
  // as it is. NotImplementedError for a layout that cannot drop frames.
  void take_date_window(const std::optional<core::DateTime>& start, const std::optional<core::DateTime>& end);

  // Short layout label, fixed per class ("source" here).
  virtual std::string name() const { return "source"; }
  // The class name shown by repr().
  virtual std::string class_name() const { return "DataSource"; }
  // The per-frame files of layouts that have them (dated folder, array
  // folder); nullptr for the others.
  virtual const std::vector<std::filesystem::path>* files() const { return nullptr; }
  // Every file the source reads besides the input named (its frames and the
  // files that describe them), which no output of the run may replace: the
  // frames a date window left out count too, as they are still the input's.
  virtual std::vector<std::filesystem::path> read_files() const;

  // Frame t over rows [r0, r1) and columns [c0, c1): a float32 array of
  // (r1 - r0, c1 - c0, C). The base fails with a NotImplementedError
  // without message.
  virtual core::NdArray<float> read_window(std::int64_t t, std::int64_t r0, std::int64_t r1, std::int64_t c0,
                                           std::int64_t c1);
  // The same window at the source's own width: every stored value exactly
  // (an int32 or a float64 that float32 would round), NaN where read_window
  // gives NaN for a reason of its own (a frame that cannot be read). What a
  // decode is measured against; the base widens read_window, which is
  // exact for every layout whose values float32 holds.
  virtual core::NdArray<double> read_window_exact(std::int64_t t, std::int64_t r0, std::int64_t r1, std::int64_t c0,
                                                  std::int64_t c1);
  // read_window(t, 0, H, 0, W).
  core::NdArray<float> read_full(std::int64_t t);

  // The open read-only raster for `path`, opened on the first request and
  // kept until close(). A failed open caches nothing.
  GDALDataset* ds(const std::string& path);
  // Closes every cached handle (errors ignored) and empties the cache. A
  // closed source stays usable: the next ds() opens the file again.
  virtual void close();
  // Number of handles currently cached.
  std::size_t open_handles() const { return handles_.size(); }

  // "SingleImageSource(T=1, H=512, W=512, C=4, dtype=uint16)".
  std::string repr() const;

 protected:
  // Keeps frames `taken` (ascending indices of the current frames) of the
  // layout's own per-frame state; T, dates and sensor_ids are the caller's.
  // The base cannot: NotImplementedError.
  virtual void keep_frames(const std::vector<std::size_t>& taken);

 private:
  struct HandleCloser {
    void operator()(GDALDataset* ds) const;
  };
  std::vector<std::pair<std::string, std::unique_ptr<GDALDataset, HandleCloser>>> handles_;
  // The per-frame files of the frames take_date_window left out.
  std::vector<std::filesystem::path> left_out_files_;
};

// The summary of one GeoTIFF ("_read_meta").
struct RasterSummary {
  std::int64_t H = 0;
  std::int64_t W = 0;
  std::int64_t bands = 0;
  std::string dtype;  // of band 1, in array naming ("uint16", ...)
  std::optional<std::string> crs;  // "EPSG:4326" when it matches an authority entry, else WKT
  AffineList transform{1.0, 0.0, 0.0, 0.0, 1.0, 0.0};
  std::optional<double> nodata;  // band 1's
};

RasterSummary read_meta(const std::filesystem::path& path);

namespace detail {

// Opens a GeoTIFF read-only (only the GTiff driver is allowed);
// FileNotFoundError for a missing file, OSError with GDAL's text otherwise.
GDALDataset* open_geotiff(const std::string& path);

// Reads bands [first_band, first_band + n_bands) (1-based) over the window
// as doubles laid out (rows, columns, bands). ValueError for a window
// outside the raster or an empty band range, IndexError for a band beyond
// the file's.
std::vector<double> read_window_hwc(GDALDataset& ds, int first_band, int n_bands, std::int64_t r0,
                                    std::int64_t r1, std::int64_t c0, std::int64_t c1);

// Reads every value of every band once, whole rows of blocks at a time
// (at most kWholeReadBytes held), and keeps none: OSError with GDAL's text,
// led by the file, when a block does not read, as in a file cut short.
inline constexpr std::int64_t kWholeReadBytes = std::int64_t{64} << 20;
void read_whole(GDALDataset& ds);

// The same as float32 (rows, columns, bands).
core::NdArray<float> window_as_float32(const std::vector<double>& values, std::int64_t rows, std::int64_t cols,
                                       std::int64_t bands);
// The same as float64 (rows, columns, bands).
core::NdArray<double> window_as_float64(const std::vector<double>& values, std::int64_t rows, std::int64_t cols,
                                        std::int64_t bands);

}  // namespace detail

}  // namespace qorv::encoder
