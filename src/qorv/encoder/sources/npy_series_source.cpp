// NpySeriesSource: metadata checks in the documented order, then windowed
// reads that seek to each row of the window (memory is the window, not the
// frame).
#include "qorv/encoder/sources/npy_series_source.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "qorv/core/checksums.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/npy.hpp"
#include "qorv/core/opens/input_files.hpp"
#include "qorv/core/path_text.hpp"
#include "qorv/core/paths.hpp"
#include "qorv/core/stored_dates.hpp"
#include "qorv/encoder/array_folder/array_folder.hpp"
#include "qorv/encoder/loaders/raster_file.hpp"

namespace qorv::encoder {

namespace fs = std::filesystem;
using core::Json;

namespace {

// Ties the type text of an ".npy" header to the dtype name used in the metadata and to the bytes
// one element takes.
struct Descr {
  const char* descr;
  const char* name;
  std::size_t size;
};

// Multi-byte types are listed in their little-endian ("<") form only, so a big-endian file finds
// no entry and is refused as a mismatch. A type added here also needs its own branch in
// converter_for, whose last line treats an unlisted name as float32.
constexpr Descr kDescrs[] = {{"|u1", "uint8", 1},   {"|i1", "int8", 1},    {"<u2", "uint16", 2}, {"<i2", "int16", 2},
                             {"<u4", "uint32", 4},  {"<i4", "int32", 4},   {"<u8", "uint64", 8}, {"<i8", "int64", 8},
                             {"<f2", "float16", 2}, {"<f4", "float32", 4}, {"<f8", "float64", 8}};

// The pointer leads into the static table, so it stays valid; nullptr means the type is not
// supported.
const Descr* find_descr(const std::string& d) {
  for (const auto& e : kDescrs) {
    if (d == e.descr) return &e;
  }
  return nullptr;
}

template <typename Out, typename T>
Out as_value(const char* p) {
  T v;
  // Copied rather than cast, because a position in a char buffer promises no alignment for T.
  std::memcpy(&v, p, sizeof(T));
  // Half floats go through float, which holds each of them exactly, so a double result loses
  // nothing either.
  if constexpr (std::is_same_v<T, core::float16>) {
    return static_cast<Out>(static_cast<float>(v));
  } else {
    return static_cast<Out>(v);
  }
}

// A plain function pointer lets read_values compare the dtype name once per window instead of once
// per element.
template <typename Out>
using Converter = Out (*)(const char*);

// Each stored value as float32 (what training reads) or float64 (the value
// exactly, for every type but the widest integers).
template <typename Out>
Converter<Out> converter_for(const std::string& name) {
  if (name == "uint8") return as_value<Out, std::uint8_t>;
  if (name == "int8") return as_value<Out, std::int8_t>;
  if (name == "uint16") return as_value<Out, std::uint16_t>;
  if (name == "int16") return as_value<Out, std::int16_t>;
  if (name == "uint32") return as_value<Out, std::uint32_t>;
  if (name == "int32") return as_value<Out, std::int32_t>;
  if (name == "uint64") return as_value<Out, std::uint64_t>;
  if (name == "int64") return as_value<Out, std::int64_t>;
  if (name == "float16") return as_value<Out, core::float16>;
  if (name == "float64") return as_value<Out, double>;
  // Reached for "float32": read_values calls checked_header first, which throws for a dtype that
  // is not in kDescrs.
  return as_value<Out, float>;
}

// The frame's header after checking it against the metadata; returns the
// data offset and element size.
std::pair<std::size_t, std::size_t> checked_header(const fs::path& path, const core::Shape& shape,
                                                   const std::string& dtype) {
  std::size_t offset = 0;
  const core::NpyArray h = core::read_npy_header(path, &offset);
  const Descr* d = find_descr(h.descr);
  const auto mismatch = [&] {
    return core::ValueError(fmt::format("{}: array shape or dtype does not match metadata", path.string()));
  };
  // The null test has to come first, since the last test reads through d.
  if (d == nullptr || h.shape != shape || dtype != d->name) throw mismatch();
  // The sizes come from the header: their product is checked as it is
  // formed (shape_size), and compared with the file by division, so no
  // product wraps.
  const auto count = static_cast<std::uintmax_t>(core::shape_size(shape));
  const std::uintmax_t size = fs::file_size(path);
  // The first test keeps the unsigned subtraction from wrapping. With shape {2, 3, 1}, float32 and
  // offset 128, count is 6: a file of 151 bytes leaves 23 / 4 = 5 elements and is refused, one of
  // 152 passes. Extra bytes after the data are accepted.
  if (size < offset || count > (size - offset) / d->size) {
    throw core::ValueError(fmt::format("{}: truncated array file", path.string()));
  }
  return {offset, d->size};
}

}  // namespace

// Expects the offset and item size that checked_header returned for this same frame, and t already
// within range.
void NpySeriesSource::verify_checksum(std::size_t t, std::size_t offset, std::size_t item) {
  // Frames are read by several chunks; the whole file is checked once.
  std::lock_guard lock(verify_mutex_);
  // The lock is needed even when threads read different frames, because vector<bool> packs several
  // flags into one word. It is held while the file is hashed, so a second reader of the frame
  // waits for the result instead of hashing again.
  if (verified_[t] || checksums_[t].empty()) return;
  // Covers the array values alone, not the header: 2 x 3 x 1 float32 values make 24 bytes.
  const std::size_t bytes = static_cast<std::size_t>(H * W * C) * item;
  const std::string actual = core::file_crc64_hex(files_[t], offset, bytes);
  if (actual != checksums_[t]) {
    throw core::ValueError(fmt::format("{}: the frame's values do not match its crc64 in metadata.json: the file "
                                       "changed after it was written [recorded {}, found {}]",
                                       files_[t].string(), checksums_[t], actual));
  }
  // Set on success only, so a frame that failed is hashed again, and refused again if still
  // different, on its next read.
  verified_[t] = true;
}

// The root is resolved before anything else because each frame's resolved parent folder is
// compared with it below.
NpySeriesSource::NpySeriesSource(const fs::path& r) : root(core::resolve_path(r)) {
  const fs::path meta_path = root / "metadata.json";
  core::check_openable(meta_path);  // a pipe there is no missing file: say what it is
  std::error_code ec;
  if (!fs::is_regular_file(meta_path, ec)) {
    throw core::FileNotFoundError(fmt::format("NPY dataset metadata not found: {}", meta_path.string()));
  }
  const core::Bytes bytes = core::read_file(meta_path);
  const Json meta = core::loads(core::as_text(core::ByteView(bytes.data(), bytes.size())));
  if (!meta.is_object()) throw core::ValueError(fmt::format("{}: unsupported NPY dataset format", meta_path.string()));
  const Json* format = core::find(meta, "format");
  if (!format || *format != "pyqorv-npy-series") {
    throw core::ValueError(fmt::format("{}: unsupported NPY dataset format", meta_path.string()));
  }
  const Json* version = core::find(meta, "format_version");
  // A missing version counts as 0 and is refused like a wrong one.
  if ((version ? core::to_int(*version) : 0) != 1) {
    throw core::ValueError(fmt::format("{}: unsupported format_version", meta_path.string()));
  }
  const Json* layout = core::find(meta, "layout");
  if (!layout || *layout != "HWC") throw core::ValueError(fmt::format("{}: layout must be HWC", meta_path.string()));
  const Json* shape = core::find(meta, "shape");
  if (!shape || !shape->is_array() || shape->size() != 4) {
    throw core::ValueError(fmt::format("{}: shape must be [T, H, W, C]", meta_path.string()));
  }
  T = core::to_int((*shape)[0]);
  H = core::to_int((*shape)[1]);
  W = core::to_int((*shape)[2]);
  C = core::to_int((*shape)[3]);
  if (T < 0 || H < 0 || W < 0 || C < 0) throw core::ValueError(fmt::format("{}: shape must be [T, H, W, C]", meta_path.string()));
  detail::check_frame_size(H, W, C, meta_path.string());
  dtype = core::to_text(core::require(meta, "dtype"));
  // A null crs is treated like an absent one.
  if (const Json* crs_v = core::find(meta, "crs"); crs_v && !crs_v->is_null()) crs = core::to_text(*crs_v);
  if (const Json* tr = core::find(meta, "transform"); tr && tr->is_array() && tr->size() == 6) {
    AffineList a{};
    for (std::size_t i = 0; i < 6; ++i) a[i] = core::to_float((*tr)[i]);
    transform = a;
  }
  if (const Json* nd = core::find(meta, "nodata"); nd && !nd->is_null()) {
    // JSON has no NaN literal, so the metadata spells it as the string "NaN".
    nodata = (nd->is_string() && nd->get<std::string>() == "NaN") ? std::numeric_limits<double>::quiet_NaN()
                                                                   : core::to_float(*nd);
  }
  std::vector<std::string> names;
  if (const Json* bn = core::find(meta, "band_names"); bn && bn->is_array()) {
    for (const auto& b : *bn) names.push_back(core::to_text(b));
  }
  band_names = names;
  const Json* frames = core::find(meta, "frames");
  // Stands in for a missing or non-array "frames", which then passes the count check only when T
  // is 0. It is a named object because list refers to it through the rest of the constructor.
  const Json empty = Json::array();
  const Json& list = (frames && frames->is_array()) ? *frames : empty;
  if (static_cast<std::int64_t>(list.size()) != T) {
    throw core::ValueError(fmt::format("{}: frame count does not match shape[0]", meta_path.string()));
  }
  // Until the sort, d, sums and files_ run in parallel: element i of each belongs to entry i of
  // the list.
  std::vector<core::DateTime> d;
  std::vector<std::string> sums;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Json& entry = list[i];
    const std::string name = core::to_text(core::require(entry, "file"));
    const fs::path file =
        core::resolve_path(root / core::path_text(name, fmt::format("{}: frames[{}]['file']", meta_path.string(), i)));
    // A name such as "sub/a.npy" resolves to a parent other than root and is refused even if the
    // file exists.
    if (file.parent_path() != root || !fs::is_regular_file(file, ec)) {
      throw core::FileNotFoundError(fmt::format("invalid or missing NPY frame: {}", file.string()));
    }
    files_.push_back(file);
    d.push_back(core::writable_date(core::to_text(core::require(entry, "date")),
                                    fmt::format("{}: frames[{}].date", meta_path.string(), d.size())));
    const Json* crc = core::find(entry, "crc64");
    // An empty string tells verify_checksum that there is nothing to compare.
    sums.push_back(crc && !crc->is_null() ? core::to_text(*crc) : std::string());
  }
  // Frames follow their dates whatever order the metadata lists them in;
  // frames of one date keep the listed order.
  std::vector<std::size_t> order(files_.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorting positions instead of dates lets one permutation reorder dates, files and checksums
  // together. Listed dates of 3, 1 and 1 March give the order 1, 2, 0.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return d[a] < d[b]; });
  std::vector<core::DateTime> sorted_dates;
  std::vector<fs::path> sorted_files;
  for (std::size_t i : order) {
    sorted_dates.push_back(d[i]);
    sorted_files.push_back(files_[i]);
    checksums_.push_back(sums[i]);
  }
  d = std::move(sorted_dates);
  files_ = std::move(sorted_files);
  verified_.assign(files_.size(), false);
  dates = std::move(d);
  // Must follow the sort and the setting of H, W, C and dtype. Only the earliest frame is opened
  // here; the others have their headers checked when they are read.
  if (!files_.empty()) checked_header(files_.front(), {H, W, C}, dtype);
}

template <typename Out>
core::NdArray<Out> NpySeriesSource::read_values(std::int64_t t, std::int64_t r0, std::int64_t r1, std::int64_t c0,
                                                std::int64_t c1) {
  if (t < 0 || t >= T) throw core::IndexError(fmt::format("time index {} outside [0, {})", t, T));
  const fs::path& path = files_[static_cast<std::size_t>(t)];
  // Repeated on each read, since the constructor checked one frame only and a file can change
  // after opening.
  const auto [offset, item] = checked_header(path, {H, W, C}, dtype);
  verify_checksum(static_cast<std::size_t>(t), offset, item);
  // A window reaching past the frame is cut at its edge.
  r0 = std::clamp<std::int64_t>(r0, 0, H);
  // The lower bound is the r0 already cut, so the row count never turns negative. With H = 100,
  // rows 90 to 120 become 90 to 100, and rows 120 to 130 become an empty window.
  r1 = std::clamp<std::int64_t>(r1, r0, H);
  c0 = std::clamp<std::int64_t>(c0, 0, W);
  c1 = std::clamp<std::int64_t>(c1, c0, W);
  core::NdArray<Out> out({r1 - r0, c1 - c0, C});
  core::InputStream in(path);
  // Holds one row of the window and is reused for each.
  std::vector<char> row(static_cast<std::size_t>((c1 - c0) * C) * item);
  Out* dst = out.data();
  const Converter<Out> convert = converter_for<Out>(dtype);
  for (std::int64_t r = r0; r < r1; ++r) {
    // Values lie row by row with the channels of a pixel together. With W = 10, C = 2, 4-byte
    // items and offset 128, row 3 from column 4 starts at 128 + (3 * 10 + 4) * 2 * 4 = 400.
    in.seekg(static_cast<std::streamoff>(offset + static_cast<std::size_t>((r * W + c0) * C) * item));
    in.read(row.data(), static_cast<std::streamsize>(row.size()));
    // A short read also sets the fail state, so a file cut after the header check ends here
    // instead of yielding stale buffer values.
    if (!in) throw core::OSError(fmt::format("{}: read failed", path.string()));
    for (std::size_t k = 0; k < row.size() / item; ++k) *dst++ = convert(row.data() + k * item);
  }
  return out;
}

// The positions in taken refer to the current files_. T and dates are not changed here, yet
// read_values bounds t by T before indexing files_, so T has to agree with the new frame count.
void NpySeriesSource::keep_frames(const std::vector<std::size_t>& taken) {
  std::vector<fs::path> files;
  std::vector<std::string> sums;
  for (std::size_t i : taken) {
    files.push_back(files_[i]);
    sums.push_back(checksums_[i]);
  }
  files_ = std::move(files);
  checksums_ = std::move(sums);
  // The flags go by position, and the old ones would now describe other frames; a kept frame is
  // simply hashed once more.
  verified_.assign(files_.size(), false);
}

std::vector<fs::path> NpySeriesSource::read_files() const {
  std::vector<fs::path> read = DataSource::read_files();
  // The metadata is an input as well: shape, dates and checksums come from it.
  read.push_back(root / "metadata.json");
  return read;
}

// Integers beyond 2^24 may be rounded to the nearest float: 16777217 becomes 16777216.
core::NdArray<float> NpySeriesSource::read_window(std::int64_t t, std::int64_t r0, std::int64_t r1, std::int64_t c0,
                                                  std::int64_t c1) {
  return read_values<float>(t, r0, r1, c0, c1);
}

// Takes the same path and checks as read_window; only 64-bit integers beyond 2^53 can still be
// rounded.
core::NdArray<double> NpySeriesSource::read_window_exact(std::int64_t t, std::int64_t r0, std::int64_t r1,
                                                         std::int64_t c0, std::int64_t c1) {
  return read_values<double>(t, r0, r1, c0, c1);
}

}  // namespace qorv::encoder
