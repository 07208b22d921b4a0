// Quick-look PNG through GDAL: an in-memory raster of bytes copied out with
// the PNG driver into memory, then written whole.
#include "qorv/core/writes/gdal_creates.hpp"
#include "qorv/overview/overview_png.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include <cpl_vsi.h>
#include <gdal_priv.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/writes/part_files.hpp"
#include "qorv/interop/gdal_support.hpp"

namespace qorv::overview {

namespace {

// Closes the dataset when its pointer is reset or goes out of scope, so the throws below need no
// cleanup of their own.
struct PngGdalClose {
  void operator()(GDALDataset* ds) const { GDALClose(GDALDataset::ToHandle(ds)); }
};
using PngDatasetPtr = std::unique_ptr<GDALDataset, PngGdalClose>;

// Percentile of sorted finite values, linear between ranks.
double percentile(const std::vector<float>& sorted, double q) {
  // A band with no visible cell has no values; 0.0 for both percentiles then leads the caller to a
  // span of 1.
  if (sorted.empty()) return 0.0;
  // With 11 values and q = 0.02 the position is 0.2, so the result lies a fifth of the way from
  // the first value to the second.
  const double pos = q * static_cast<double>(sorted.size() - 1);
  const auto lo = static_cast<std::size_t>(std::floor(pos));
  // Stops at the last value, because lo + 1 would run past the end for a single value.
  const std::size_t hi = std::min(lo + 1, sorted.size() - 1);
  return sorted[lo] + (pos - static_cast<double>(lo)) * (sorted[hi] - sorted[lo]);
}

}  // namespace

namespace {

// The PNG file's bytes, made in memory.
core::Bytes overview_png_bytes(const OverviewImage& image, const std::filesystem::path& path,
                               const std::optional<core::NdArray<bool>>& nodata) {
  const core::NdArray<float>& a = image.array;
  if (a.ndim() != 3 || a.size() == 0) throw core::ValueError("the overview holds no pixels");
  const std::int64_t h = a.shape(0), w = a.shape(1), c = a.shape(2);
  if (nodata && nodata->shape() != core::Shape{h, w}) {
    throw core::ValueError("the no-data grid does not match the overview's size");
  }
  // Two bands are shown as grey from the first one; bands beyond those shown affect neither the
  // colours nor the transparency.
  const std::int64_t colours = c >= 3 ? 3 : 1;
  // One plane per colour and the alpha plane last. The zero fill matters: cells without data are
  // skipped below and keep 0 in every plane.
  std::vector<std::uint8_t> planes(static_cast<std::size_t>((colours + 1) * h * w), 0);
  std::uint8_t* alpha = planes.data() + colours * h * w;
  for (std::int64_t p = 0; p < h * w; ++p) {
    bool finite = true;
    for (std::int64_t b = 0; b < colours; ++b) finite = finite && std::isfinite(a.data()[p * c + b]);
    // Settled for the whole pixel before any stretch, so one non-finite colour hides the cell and
    // keeps its other colours out of the percentiles too.
    alpha[p] = finite && !(nodata && nodata->data()[p]) ? 255 : 0;
  }
  for (std::int64_t b = 0; b < colours; ++b) {
    std::vector<float> values;
    for (std::int64_t p = 0; p < h * w; ++p)
      if (alpha[p]) values.push_back(a.data()[p * c + b]);
    // Only visible cells were collected, so there is no NaN here, which would break the ordering
    // std::sort relies on.
    std::sort(values.begin(), values.end());
    const double lo = percentile(values, 0.02), hi = percentile(values, 0.98);
    // A constant band has hi equal to lo; a span of 1 avoids dividing by zero and draws its cells
    // as opaque 0.
    const double span = hi > lo ? hi - lo : 1.0;
    std::uint8_t* out = planes.data() + b * h * w;
    for (std::int64_t p = 0; p < h * w; ++p) {
      if (!alpha[p]) continue;
      // With lo = 100 and hi = 300, a value of 150 gives 0.25 and the byte 64, while 350 lies
      // above the stretch and is clamped to 255.
      const double v = (a.data()[p * c + b] - lo) / span;
      out[p] = static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0));
    }
  }
  interop::ensure_gdal();
  interop::QuietGdalErrors quiet;
  GDALDriver* mem = GetGDALDriverManager()->GetDriverByName("MEM");
  GDALDriver* png = GetGDALDriverManager()->GetDriverByName("PNG");
  if (mem == nullptr || png == nullptr) throw core::ImportError("GDAL lacks the MEM or PNG driver");
  const int bands = static_cast<int>(colours + 1);
  PngDatasetPtr src(core::create_raster(*mem, "", w, h, bands, GDT_Byte, nullptr));
  if (!src) interop::raise_gdal_error("cannot create the image");
  // The null band list and zero spacings mean all bands in order, tightly packed, which is how the
  // planes are laid out.
  if (src->RasterIO(GF_Write, 0, 0, static_cast<int>(w), static_cast<int>(h), planes.data(), static_cast<int>(w),
                    static_cast<int>(h), GDT_Byte, bands, nullptr, 0, 0, 0, nullptr) != CE_None) {
    interop::raise_gdal_error("cannot fill the image");
  }
  src->GetRasterBand(bands)->SetColorInterpretation(GCI_AlphaBand);
  // The image is made in memory and written by a checked write: the PNG
  // driver does not see a full disk, and would leave a cut-off file.
  const interop::MemoryFile file(".png");
  PngDatasetPtr out(core::create_raster_copy(*png, file.path(), *src, nullptr));
  // Names the caller's path, since the memory file's name would mean nothing to the user.
  if (!out) interop::raise_gdal_error("cannot write " + path.string());
  // Closing finishes the PNG, so it must come before the bytes are taken.
  out.reset();
  // Georeference would go to a side file; a quick-look needs none.
  VSIUnlink((file.path() + ".aux.xml").c_str());
  return file.bytes();
}

}  // namespace

// The PNG is complete in memory before the write begins, so a bad overview or a GDAL error leaves
// a file already at the path untouched.
void write_overview_png(const OverviewImage& image, const std::filesystem::path& path,
                        const std::optional<core::NdArray<bool>>& nodata) {
  core::write_file_atomically(path, overview_png_bytes(image, path, nodata), core::ReadBy::gdal);
}

// Differs from the overload above only in handing the caller's lock on to the write.
void write_overview_png(const OverviewImage& image, const std::filesystem::path& path,
                        const std::optional<core::NdArray<bool>>& nodata, const core::WriterLock& held_lock) {
  core::write_file_atomically(path, overview_png_bytes(image, path, nodata), held_lock, core::ReadBy::gdal);
}

}  // namespace qorv::overview
