// convert_tif_folder_to_npy and the array folder's nodata rules.
#include "qorv/core/pyformat.hpp"
#include "qorv/encoder/array_folder/array_folder.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <set>

#include <gdal_priv.h>

#include <fmt/format.h>

#include "qorv/core/checksums.hpp"
#include "qorv/core/writes/created_folders.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/npy.hpp"
#include "qorv/core/opens/input_files.hpp"
#include "qorv/core/writes/part_files.hpp"
#include "qorv/core/paths.hpp"
#include "qorv/core/writes/run_inputs.hpp"
#include "qorv/encoder/loaders/raster_file.hpp"
#include "qorv/encoder/planner/input_probe.hpp"
#include "qorv/encoder/sources/data_source.hpp"
#include "qorv/encoder/sources/shared_grid.hpp"
#include "qorv/format/grid_match.hpp"

namespace qorv::encoder {

namespace fs = std::filesystem;
using core::Json;

Json json_nodata(std::optional<double> value) {
  if (!value) return nullptr;
  if (std::isnan(*value)) return "NaN";
  return *value;
}

bool same_nodata(std::optional<double> left, std::optional<double> right) {
  if (!left || !right) return !left && !right;
  if (std::isnan(*left) && std::isnan(*right)) return true;
  return *left == *right;
}

namespace {

struct TypeInfo {
  GDALDataType gdal;
  const char* name;
  const char* descr;
  std::size_t size;
};

const TypeInfo* type_by_gdal(GDALDataType t) {
  static const TypeInfo table[] = {
      {GDT_Byte, "uint8", "|u1", 1},     {GDT_UInt16, "uint16", "<u2", 2},  {GDT_Int16, "int16", "<i2", 2},
      {GDT_UInt32, "uint32", "<u4", 4},  {GDT_Int32, "int32", "<i4", 4},    {GDT_Float32, "float32", "<f4", 4},
      {GDT_Float64, "float64", "<f8", 8},
#if GDAL_VERSION_NUM >= 3050000
      {GDT_UInt64, "uint64", "<u8", 8},  {GDT_Int64, "int64", "<i8", 8},
#endif
#if GDAL_VERSION_NUM >= 3070000
      {GDT_Int8, "int8", "|i1", 1},
#endif
  };
  for (const auto& e : table) {
    if (e.gdal == t) return &e;
  }
  return nullptr;
}

struct DatasetCloser {
  void operator()(GDALDataset* ds) const { GDALClose(GDALDataset::ToHandle(ds)); }
};

struct Signature {
  std::int64_t height = 0, width = 0, count = 0;
  std::string dtype;
  std::optional<std::string> crs;
  AffineList transform{};
  std::optional<double> nodata;
  std::vector<std::string> band_names;
};

// A file's signature; ValueError for a file without bands, of a band type
// the array folder cannot store, or with bands of several types.
Signature read_signature(GDALDataset& ds, const fs::path& src_path, const TypeInfo** info_out) {
  Signature sig;
  sig.height = ds.GetRasterYSize();
  sig.width = ds.GetRasterXSize();
  sig.count = ds.GetRasterCount();
  if (sig.count < 1) throw core::ValueError(fmt::format("{}: raster has no bands", src_path.string()));
  const GDALDataType type = ds.GetRasterBand(1)->GetRasterDataType();
  const TypeInfo* info = type_by_gdal(type);
  if (info == nullptr) {
    throw core::ValueError(fmt::format("{}: unsupported band type {}", src_path.string(), GDALGetDataTypeName(type)));
  }
  for (int b = 1; b <= sig.count; ++b) {
    if (ds.GetRasterBand(b)->GetRasterDataType() != type) {
      throw core::ValueError(fmt::format("{}: all bands must use the same dtype", src_path.string()));
    }
    const char* desc = ds.GetRasterBand(b)->GetDescription();
    sig.band_names.push_back(desc != nullptr && *desc != '\0' ? std::string(desc) : fmt::format("B{}", b));
  }
  sig.dtype = info->name;
  const RasterSummary meta = read_meta(src_path);
  sig.crs = meta.crs;
  sig.transform = meta.transform;
  sig.nodata = meta.nodata;
  if (info_out != nullptr) *info_out = info;
  return sig;
}

format::RasterGrid grid_of(const Signature& s) {
  return {.height = s.height,
          .width = s.width,
          .bands = s.count,
          .crs = s.crs,
          .transform = std::vector<double>(s.transform.begin(), s.transform.end())};
}

// ValueError when a file on the folder's grid holds its values otherwise
// than the reference: another type, other band names or another nodata.
void require_same_values(const Signature& sig, const Signature& reference, const fs::path& src_path) {
  std::vector<std::string> differing;
  if (sig.dtype != reference.dtype) differing.emplace_back("dtype");
  if (sig.band_names != reference.band_names) differing.emplace_back("band_names");
  if (!same_nodata(sig.nodata, reference.nodata)) differing.emplace_back("nodata");
  if (!differing.empty()) {
    throw core::ValueError(fmt::format("{}: metadata differs from the first TIFF: {}", src_path.string(),
                                       fmt::join(differing, ", ")));
  }
}

// One frame in memory, in the source's own type, laid out (row, column, band).
std::vector<std::uint8_t> read_frame(GDALDataset& ds, const Signature& sig, const TypeInfo& info,
                                     const fs::path& src_path) {
  std::vector<std::uint8_t> data(static_cast<std::size_t>(sig.height * sig.width * sig.count) * info.size);
  detail::QuietGdalErrors quiet;
  const GSpacing pixel = static_cast<GSpacing>(info.size) * sig.count;
  if (ds.RasterIO(GF_Read, 0, 0, static_cast<int>(sig.width), static_cast<int>(sig.height), data.data(),
                  static_cast<int>(sig.width), static_cast<int>(sig.height), info.gdal, static_cast<int>(sig.count),
                  nullptr, pixel, pixel * sig.width, static_cast<GSpacing>(info.size), nullptr) != CE_None) {
    throw core::OSError(detail::gdal_last_error(fmt::format("{}: read failed", src_path.string())));
  }
  return data;
}

std::string lower(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// Strict JSON: a non-finite number cannot be stored.
void require_finite(const Json& v) {
  if (v.is_number_float() && !std::isfinite(v.get<double>())) {
    throw core::ValueError("Out of range float values are not JSON compliant");
  }
  if (v.is_array() || v.is_object()) {
    for (const auto& item : v) require_finite(item);
  }
}

// The temporaries a converter killed in this folder left behind: unique
// names no writer holds locked, and the fixed hidden names earlier
// converters used. Called under the folder's lock, so no other converter
// is writing here.
void remove_leftovers(const fs::path& out) {
  core::remove_stale_parts_in(out, [](std::string_view target) {
    return target.ends_with(".npy") || target == METADATA_FILENAME;
  });
  const std::string meta_part = std::string(".") + METADATA_FILENAME + ".part";
  std::error_code ec;
  for (fs::directory_iterator it(out, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(".") || !(name.ends_with(".npy.part") || name == meta_part)) continue;
    std::error_code ignored;
    if (!fs::is_directory(it->symlink_status(ignored))) fs::remove(it->path(), ignored);
  }
}

// The files a conversion made, removed when it fails: a folder holding
// frames without their "metadata.json" is no dataset, and a full disk gets
// its space back. Frames that were there before stay; the folders made for
// the conversion go with core::CreatedFolders.
class MadeHere {
 public:
  MadeHere() = default;
  MadeHere(const MadeHere&) = delete;
  MadeHere& operator=(const MadeHere&) = delete;
  ~MadeHere() {
    std::error_code ec;
    for (const fs::path& f : files_) fs::remove(f, ec);
  }
  // Called before `file` is written.
  void will_write(const fs::path& file) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(file, ec))) {
      files_.push_back(file);
      undo_.emplace_back(core::MadeKind::file, file);
    }
  }
  void keep() {
    files_.clear();
    undo_.clear();
  }

 private:
  std::vector<fs::path> files_;
  std::vector<core::UndoOnInterrupt> undo_;  // an interrupt takes them away too
};

// The values of an existing frame file when it is a readable ".npy" of the
// expected shape and type; nullopt otherwise.
std::optional<std::string> existing_frame_checksum(const fs::path& path, const core::Shape& shape,
                                                   const std::string& descr, std::size_t bytes) {
  try {
    std::size_t offset = 0;
    const core::NpyArray header = core::read_npy_header(path, &offset);
    if (header.shape != shape || header.descr != descr) return std::nullopt;
    if (fs::file_size(path) != offset + bytes) return std::nullopt;
    return core::file_crc64_hex(path, offset, bytes);
  } catch (const core::ValueError&) {
    return std::nullopt;
  } catch (const core::OSError&) {
    return std::nullopt;
  }
}

// Every file the conversion will write, checked before a frame is read: a
// frame or "metadata.json" that leads out of the folder, or onto a source
// frame or a file read with it, would replace what is converted.
void check_output_files(const fs::path& output_folder, const ProbeResult& probed) {
  core::RunInputs inputs;
  for (const fs::path& f : probed.input_files) inputs.add_raster(f, "a frame of the input");
  std::vector<fs::path> written;
  for (const fs::path& f : probed.input_files) written.push_back(output_folder / (f.stem().string() + ".npy"));
  written.push_back(output_folder / METADATA_FILENAME);
  core::check_files_in_output(output_folder, written, inputs, "the array folder");
}

}  // namespace

fs::path convert_tif_folder_to_npy(const fs::path& input_folder, const fs::path& output_folder,
                                   const ConvertOptions& options) {
  // Checked by the name given, so a refusal names what the caller named.
  core::check_openable(input_folder);
  const fs::path in = core::resolve_path(input_folder);
  const fs::path out = core::resolve_path(output_folder);
  core::check_output_not_input(output_folder, input_folder, "the array folder", "the input folder");
  core::check_output_path(output_folder, /*folder_target=*/true);  // before any frame is read
  // The folder is made, and its lock taken, before the input is read: a
  // place the system will not write to is refused first. `folders`, then
  // `made`, then the lock: on failure the lock and its file go first, then
  // the frames and the folder, then the folders made above it.
  core::CreatedFolders folders(output_folder);
  MadeHere made;
  const core::WriterLock lock = core::lock_output(output_folder, true);
  const ProbeResult probed = probe(in);
  remove_leftovers(out);
  std::set<std::string> names;
  for (const auto& f : probed.input_files) names.insert(lower(f.stem().string() + ".npy"));
  if (names.size() < probed.input_files.size()) {
    throw core::ValueError("input TIFF filenames do not map to unique NPY filenames");
  }
  check_output_files(output_folder, probed);

  // Every frame is held to the grid most files share, as the dated-folder
  // source holds it; a file on another grid is a missing frame.
  std::unique_ptr<GDALDataset, DatasetCloser> grid_ds(detail::open_geotiff(probed.grid_file.string()));
  const Signature reference = read_signature(*grid_ds, probed.grid_file, nullptr);
  grid_ds.reset();
  const format::RasterGrid grid = grid_of(reference);
  Json frames = Json::array();
  const std::size_t n = probed.input_files.size();
  for (std::size_t i = 0; i < n; ++i) {
    const fs::path& src_path = probed.input_files[i];
    const std::string out_name = src_path.stem().string() + ".npy";
    const fs::path out_path = out / out_name;

    // A file that cannot be opened (a link that leads nowhere, a named
    // pipe) is a missing frame too.
    std::unique_ptr<GDALDataset, DatasetCloser> ds;
    try {
      ds.reset(detail::open_geotiff(src_path.string()));
    } catch (const core::OSError& e) {
      std::cout << fmt::format("\n[Critical] Could not open file: {} ({})\n", core::escaped_text(src_path.string()),
                               core::escaped_text(e.what()))
                << std::flush;
      continue;
    }
    const TypeInfo* info = nullptr;
    const Signature sig = read_signature(*ds, src_path, &info);
    if (const auto reason = off_grid_reason(grid_of(sig), grid)) {
      std::cout << fmt::format("\n[Critical] Could not open file: {} ({})\n", core::escaped_text(src_path.string()),
                               core::escaped_text(*reason))
                << std::flush;
      continue;
    }
    require_same_values(sig, reference, src_path);
    const core::Shape shape{sig.height, sig.width, sig.count};
    const std::vector<std::uint8_t> data = read_frame(*ds, sig, *info, src_path);
    const std::size_t bytes = data.size();
    ds.reset();
    const std::string checksum = core::crc64_hex(data.data(), bytes);

    bool reuse = false;
    std::error_code ec;
    if (fs::exists(out_path, ec) && !options.overwrite) {
      reuse = existing_frame_checksum(out_path, shape, info->descr, bytes) == checksum;
      if (!reuse) {
        throw core::FileExistsError(
            fmt::format("{} exists but does not match the source; use --overwrite", out_path.string()));
      }
    }
    if (!reuse) {
      made.will_write(out_path);
      core::write_file_atomically(out_path, core::encode_npy(info->descr, shape, core::ByteView(data.data(), data.size())),
                                  lock);
    }
    Json entry = Json::object();
    entry["file"] = out_name;
    entry["date"] = probed.dates[i].isoformat();
    entry["source_file"] = src_path.filename().string();
    entry["crc64"] = checksum;
    frames.push_back(entry);
    std::cout << fmt::format("[tif2npy] {}/{} {}: {}\n", i + 1, n, reuse ? "skipped" : "written",
                             core::escaped_text(out_name))
              << std::flush;
  }

  Json doc = Json::object();
  doc["format"] = ARRAY_FOLDER_FORMAT;
  doc["format_version"] = FORMAT_VERSION;
  doc["layout"] = "HWC";
  doc["shape"] = Json::array({static_cast<std::int64_t>(frames.size()), reference.height, reference.width,
                              reference.count});
  doc["dtype"] = reference.dtype;
  doc["crs"] = reference.crs ? Json(*reference.crs) : Json(nullptr);
  doc["transform"] = Json::array();
  for (double v : reference.transform) doc["transform"].push_back(v);
  doc["nodata"] = json_nodata(reference.nodata);
  doc["band_names"] = reference.band_names;
  doc["frames"] = frames;
  require_finite(doc);
  const fs::path meta_path = out / METADATA_FILENAME;
  made.will_write(meta_path);
  core::write_file_atomically(meta_path, core::as_bytes(core::dumps(doc, 2) + "\n"), lock);
  made.keep();
  folders.keep();
  std::cout << "[tif2npy] dataset ready: " << meta_path.string() << "\n" << std::flush;
  return meta_path;
}

}  // namespace qorv::encoder
