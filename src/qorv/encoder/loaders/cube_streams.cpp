// The Zarr cube source: opening, variable and time selection, frame reads
// and the cube description.
#include "qorv/encoder/loaders/cube_streams.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include <gdal_priv.h>

#include <fmt/format.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/opens/gdal_opens.hpp"
#include "qorv/core/json.hpp"
#include "qorv/core/paths.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/core/stored_dates.hpp"
#include "qorv/encoder/loaders/cf_time.hpp"
#include "qorv/encoder/loaders/load_units.hpp"
#include "qorv/encoder/loaders/cube_steps.hpp"
#include "qorv/encoder/loaders/raster_file.hpp"
#include "qorv/encoder/planner/plan_settings.hpp"
#include "qorv/format/chunk_contract.hpp"
#include "qorv/utils/time_axis.hpp"

namespace qorv::encoder {

// Reads a gridded variable of a Zarr store as normalised frames, on demand rather than as a whole.
// Construction opens the store, picks the variable, decodes the time axis into labels and fixes
// the window, scaling, missing values and orientation that later calls depend on. read_timesteps
// then takes indices relative to that window and returns clamped, normalised frames with north on
// top and west at the left, while build_meta_info describes the same grid and labels. Both go
// through one open dataset, guarded by a mutex. This constant is the coordinate system written
// into that description; it is not read from the store.
const char* const kWgs84Wkt =
    "GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\",SPHEROID[\"WGS 84\",6378137,298.257223563]],PRIMEM[\"Greenwich\",0],"
    "UNIT[\"degree\",0.0174532925199433],AUTHORITY[\"EPSG\",\"4326\"]]";

namespace {

// More time labels than this is not a real cube but a damaged or hostile
// header; refusing it keeps the label table bounded.
constexpr std::uint64_t kMaxTimeLabels = 10'000'000;
// Frames read per GDAL call are grouped up to about this many values, so
// consecutive frames share chunk decoding without a large temporary.
constexpr std::int64_t kReadBatchValues = 8 * 1024 * 1024;

std::string names_text(const std::vector<std::string>& names) { return core::repr_list_prefix(names, "variables"); }

// Serves the empty-window message, where an open end of the window reads as None.
std::string stream_date_text(const std::optional<core::DateTime>& d) { return d ? d->isoformat(' ') : std::string("None"); }

// Gives a null pointer when there is no such attribute, which callers test in their `if` before
// falling back.
std::shared_ptr<GDALAttribute> find_attr(const GDALMDArray& a, const char* name) {
  auto attr = a.GetAttribute(name);
  return attr;
}

// The plain text form of an attribute's value (numbers as written, lists in brackets).
std::string attr_text(const GDALAttribute& attr) {
  const auto& type = attr.GetDataType();
  if (type.GetClass() == GEDTC_STRING) {
    const char* s = const_cast<GDALAttribute&>(attr).ReadAsString();
    return s == nullptr ? std::string() : std::string(s);
  }
  // Numbers arrive as doubles whatever their stored type, so the stored type decides the form: an
  // integer 7 prints as 7, not as a real.
  const bool integral = GDALDataTypeIsInteger(type.GetNumericDataType()) != 0;
  const auto values = attr.ReadAsDoubleArray();
  auto one = [&](double v) {
    return integral ? fmt::format("{}", static_cast<std::int64_t>(v)) : core::float_repr(v);
  };
  // A single value stands bare; otherwise the values are bracketed and separated by spaces, such
  // as [1 2 3], and none at all gives [].
  if (values.size() == 1) return one(values[0]);
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) out += (i ? " " : "") + one(values[i]);
  return out + "]";
}

// float() of an attribute: numbers as they are, texts parsed.
double attr_number(const GDALAttribute& attr, const char* name) {
  // Some stores keep numbers as text, so "0.01" is accepted as 0.01; text that does not parse is a
  // ValueError.
  if (attr.GetDataType().GetClass() == GEDTC_STRING) {
    const std::string text = attr_text(attr);
    if (auto v = core::parse_py_float(text)) return *v;
    throw core::ValueError(fmt::format("could not convert string to float: {}", core::repr_str(text)));
  }
  const auto values = attr.ReadAsDoubleArray();
  // An array of several numbers, or of none, has no single meaning as a scale or offset and is
  // refused.
  if (values.size() != 1) throw core::TypeError(fmt::format("attribute '{}' must be a single number", name));
  return values[0];
}

// Reads `count` values from `start`, converted to double by GDAL whatever the stored type. A
// caller that needs one value can ask for just that, without loading the axis.
std::vector<double> read_1d(GDALMDArray& a, std::uint64_t start, std::size_t count) {
  std::vector<double> out(count);
  if (count == 0) return out;
  const GUInt64 s[1] = {start};
  const size_t c[1] = {count};
  if (!a.Read(s, c, nullptr, nullptr, GDALExtendedDataType::Create(GDT_Float64), out.data())) {
    throw core::OSError(detail::gdal_last_error("cannot read coordinate '" + a.GetName() + "'"));
  }
  return out;
}

// Decides which decode_cf_time overload the time axis takes. The listed types all fit a signed
// 64-bit integer without loss; the rest go through double.
bool integer_coordinate(const GDALMDArray& a) {
  const auto& type = a.GetDataType();
  if (type.GetClass() != GEDTC_NUMERIC) return false;
  switch (type.GetNumericDataType()) {
    case GDT_Byte:
    case GDT_UInt16:
    case GDT_Int16:
    case GDT_UInt32:
    case GDT_Int32:
    case GDT_Int64:
      return true;
    default:
      return false;
  }
}

// Integer counterpart of read_1d, starting at the beginning of the axis. Passing these counts
// through double would round those above 2^53.
std::vector<std::int64_t> read_1d_integers(GDALMDArray& a, std::size_t count) {
  std::vector<std::int64_t> out(count);
  if (count == 0) return out;
  const GUInt64 s[1] = {0};
  const size_t c[1] = {count};
  if (!a.Read(s, c, nullptr, nullptr, GDALExtendedDataType::Create(GDT_Int64), out.data())) {
    throw core::OSError(detail::gdal_last_error("cannot read coordinate '" + a.GetName() + "'"));
  }
  return out;
}

}  // namespace

namespace {

// GDAL reads a store's metadata and chunk files by name as it needs them; an
// entry among them that is no regular file (a named pipe would hold the
// read until a writer came, /dev/zero would read as a chunk of zeros) is
// refused before GDAL opens the store. A linked folder is part of the store
// as GDAL reads it, so the scan goes into it too, each folder once (by its
// device and inode), so a loop of links ends. A folder's own entries are
// told apart by the kind its listing gives, so only links cost a status
// each.
void check_store_entries(const std::filesystem::path& store) {
  namespace fs = std::filesystem;
  core::check_openable(store);
  if (core::entry_kind(store) != core::EntryKind::folder) return;
  std::set<std::pair<dev_t, ino_t>> seen;
  // An explicit stack instead of recursion, so deep nesting in the store does not use up the call
  // stack.
  std::vector<fs::path> folders{store};
  while (!folders.empty()) {
    const fs::path folder = std::move(folders.back());
    folders.pop_back();
    struct stat st {};
    // The folder is recorded before its entries are listed, so a link leading back to it is
    // dropped when its turn comes.
    if (::stat(folder.c_str(), &st) != 0 || !seen.insert({st.st_dev, st.st_ino}).second) continue;
    std::error_code ec;
    for (fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
         it.increment(ec)) {
      // symlink_status does not follow links: a link shows up as a link here, not as the file or
      // folder it points to.
      const fs::file_type type = it->symlink_status(ec).type();
      if (ec) break;
      // Plain chunk files, the bulk of a store, stop here without a further look.
      if (type == fs::file_type::regular) continue;
      // Links and special entries must pass the check before the next line asks what kind they
      // are; a linked folder then joins the stack like a real one.
      if (type != fs::file_type::directory) core::check_openable(it->path());
      if (core::entry_kind(it->path()) == core::EntryKind::folder) folders.push_back(it->path());
    }
  }
}

}  // namespace

// Owns the open dataset, its root group and the chosen variable for as long as the source lives,
// so a frame read does not reopen the store.
struct ZarrStreamingSource::Store {
  std::unique_ptr<GDALDataset> ds;
  std::shared_ptr<GDALGroup> root;
  std::shared_ptr<GDALMDArray> array;

  // Arrays and groups hold on to the dataset's shared state: drop them first.
  ~Store() {
    array.reset();
    root.reset();
    ds.reset();
  }
};

namespace {

// One-dimensional coordinate summary: what the description and the read
// orientation need, without holding the whole axis.
struct AxisSummary {
  std::uint64_t count = 0;
  // With one value, `second` repeats `first`; with none, all three stay 0. Callers must therefore
  // look at `count` before deriving a spacing or direction.
  double first = 0, second = 0, last = 0;
};

// Takes three one-value reads however long the axis is. A latitude axis of 721 values from 90 down
// to -90 in steps of 0.25 gives first 90, second 89.75 and last -90. A missing coordinate is
// nullopt, which the constructor tolerates and build_meta_info refuses.
std::optional<AxisSummary> summarize_axis(GDALGroup& root, const char* name) {
  auto arr = root.OpenMDArray(name);
  if (!arr) return std::nullopt;
  const auto dims = arr->GetDimensions();
  if (dims.size() != 1) throw core::ValueError(fmt::format("coordinate '{}' must be one-dimensional", name));
  AxisSummary s;
  s.count = dims[0]->GetSize();
  if (s.count == 0) return s;
  s.first = read_1d(*arr, 0, 1)[0];
  s.second = s.count > 1 ? read_1d(*arr, 1, 1)[0] : s.first;
  s.last = read_1d(*arr, s.count - 1, 1)[0];
  return s;
}

// An array counts as data unless it shares its name with a dimension or is listed in some array's
// `coordinates` attribute. With dimensions time, latitude and longitude, and an array t2m whose
// attribute says "number step", only t2m is left of those six names.
std::vector<std::string> data_variable_names(GDALGroup& root) {
  std::set<std::string> coords;
  for (const auto& d : root.GetDimensions()) coords.insert(d->GetName());
  const auto names = root.GetMDArrayNames();
  for (const auto& n : names) {
    auto arr = root.OpenMDArray(n);
    if (!arr) continue;
    if (auto attr = arr->GetAttribute("coordinates"); attr && attr->GetDataType().GetClass() == GEDTC_STRING) {
      const std::string text = attr_text(*attr);
      std::size_t pos = 0;
      // Splits the text at spaces; runs of spaces give empty pieces, which are skipped.
      while (pos < text.size()) {
        const std::size_t end = text.find(' ', pos);
        const std::string tok = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        if (!tok.empty()) coords.insert(tok);
        if (end == std::string::npos) break;
        pos = end + 1;
      }
    }
  }
  // Without consolidated metadata GDAL may list an array once more for
  // every dimension it indexes: each name counts once.
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& n : names) {
    // Keeps the order in which GDAL lists the arrays, so the names in messages follow the store.
    if (coords.count(n) == 0 && seen.insert(n).second) out.push_back(n);
  }
  return out;
}

// A requested name must be one of the data variables: asking for a coordinate such as time is a
// KeyError even though the array exists. Without a request, the choice is made only when there is
// exactly one candidate.
std::string resolve_variable(GDALGroup& root, const std::optional<std::string>& variable) {
  const auto names = data_variable_names(root);
  if (variable) {
    if (std::find(names.begin(), names.end(), *variable) != names.end()) return *variable;
    throw core::KeyError(fmt::format("Variable {} not in Zarr store; available: {}", core::repr_str(*variable),
                                     names_text(names)));
  }
  // No data variable at all also falls through to the error below, which then reports 0.
  if (names.size() == 1) return names.front();
  throw core::ValueError(fmt::format("Zarr store contains {} data variables {}; specify zarr_variable in the config.",
                                     names.size(), names_text(names)));
}

}  // namespace

// Everything that can be refused from metadata is refused here, before any frame is read. The
// steps build on each other: the variable gives the time length to match, the labels give the
// window, and the window gives the indices reads accept. If a step throws, the already built
// store_ member is destroyed and closes the dataset.
ZarrStreamingSource::ZarrStreamingSource(const std::string& zarr_path, const std::optional<std::string>& variable,
                                         const std::optional<core::DateTime>& global_start_date,
                                         const std::optional<core::DateTime>& global_end_date,
                                         const ZarrSourceOptions& options)
    : zarr_path_(zarr_path), dtype_(options.dtype_np), store_(std::make_unique<Store>()) {
  detail::ensure_gdal_registered();
  // Holds back GDAL's own error output during opening; the failures that matter are raised as
  // exceptions, several of them with GDAL's last message.
  detail::QuietGdalErrors quiet;

  // Open through the Zarr driver only, so no other format handler parses
  // what the path points at.
  const char* const drivers[] = {"Zarr", nullptr};
  // Paths starting with /vsi belong to GDAL's virtual file systems and cannot be examined with
  // local file calls, so the scan and the existence test below leave them out.
  if (!zarr_path.starts_with("/vsi")) check_store_entries(zarr_path);
  store_->ds.reset(core::open_gdal(zarr_path, GDAL_OF_MULTIDIM_RASTER | GDAL_OF_READONLY, drivers));
  if (!store_->ds) {
    // Tells a missing path from one that is there but does not open as Zarr. The error_code form
    // of exists keeps a failing lookup from throwing in its place.
    std::error_code ec;
    if (!zarr_path.starts_with("/vsi") && !std::filesystem::exists(zarr_path, ec)) {
      throw core::FileNotFoundError(fmt::format("[Errno 2] No such file or directory: {}", core::repr_str(zarr_path)));
    }
    throw core::OSError(detail::gdal_last_error(fmt::format("{} is not a Zarr store", core::repr_str(zarr_path))));
  }
  store_->root = store_->ds->GetRootGroup();
  if (!store_->root) throw core::OSError(fmt::format("{} has no root group", core::repr_str(zarr_path)));
  GDALGroup& root = *store_->root;

  variable_ = resolve_variable(root, variable);
  store_->array = root.OpenMDArray(variable_);
  if (!store_->array) throw core::OSError(detail::gdal_last_error("cannot open variable '" + variable_ + "'"));
  GDALMDArray& arr = *store_->array;

  // Offset and scale: the attribute when the driver lists it, else what the
  // driver decoded from it.
  if (auto a = find_attr(arr, "add_offset")) {
    add_offset_ = attr_number(*a, "add_offset");
  } else {
    bool has = false;
    const double v = arr.GetOffset(&has);
    add_offset_ = has ? v : 0.0;
  }
  // A scale given in the options wins over anything the store says. The offset has no such
  // override.
  if (options.scale_factor) {
    scale_factor_ = *options.scale_factor;
  } else if (auto a = find_attr(arr, "scale_factor")) {
    scale_factor_ = attr_number(*a, "scale_factor");
  } else {
    bool has = false;
    const double v = arr.GetScale(&has);
    scale_factor_ = has ? v : 1.0;
  }
  // Every value read is multiplied by it, by the rule of every scale.
  const std::string scale_name =
      options.scale_factor ? std::string("scale_factor") : fmt::format("variable {} scale_factor", core::repr_prefix(variable_));
  if (auto problem = format::value_scale_problem(scale_name, scale_factor_)) throw core::ValueError(*problem);
  // Every value read has it added, by the rule of every offset.
  const std::string offset_name = fmt::format("variable {} add_offset", core::repr_prefix(variable_));
  if (auto problem = format::value_offset_problem(offset_name, add_offset_)) throw core::ValueError(*problem);

  const auto dims = arr.GetDimensions();
  // The axes are taken by position as time, rows, columns; their names are not compared with the
  // coordinates.
  if (dims.size() != 3) {
    throw core::ValueError(fmt::format("variable '{}' must have three dimensions (time, rows, columns), got {}",
                                       variable_, dims.size()));
  }

  // The time axis.
  auto time = root.OpenMDArray("time");
  if (!time) throw core::KeyError("time");
  const auto tdims = time->GetDimensions();
  // Positions in the time coordinate are later used directly as positions on the variable's first
  // axis, so the two lengths must agree.
  if (tdims.size() != 1 || tdims[0]->GetSize() != dims[0]->GetSize()) {
    throw core::ValueError(fmt::format("the time coordinate does not match the first axis of variable '{}'", variable_));
  }
  const std::uint64_t n_labels = tdims[0]->GetSize();
  // Must come before the reserve and the reads below, whose size is set by this number from the
  // store.
  if (n_labels > kMaxTimeLabels) {
    throw core::ValueError(fmt::format("time axis of {} labels exceeds the limit of {}", n_labels, kMaxTimeLabels));
  }
  // What the driver reports as the unit is the fallback; an explicit `units` attribute replaces
  // it.
  std::string time_units = time->GetUnit();
  if (auto a = find_attr(*time, "units")) time_units = attr_text(*a);
  std::string calendar;
  if (auto a = find_attr(*time, "calendar")) calendar = attr_text(*a);
  // A store without a `calendar` attribute leaves the text empty, which passes and is then parsed
  // as CF's default calendar.
  check_cf_calendar(calendar);
  const CfTimeUnits units = parse_cf_time_units(time_units, calendar);
  std::vector<core::DateTime> all;
  all.reserve(static_cast<std::size_t>(n_labels));
  // Counts stored as integers are read as such: a real holds no count past
  // 2^53 exactly (microseconds 285 years from the reference).
  if (integer_coordinate(*time)) {
    for (std::int64_t v : read_1d_integers(*time, static_cast<std::size_t>(n_labels))) all.push_back(decode_cf_time(v, units));
  } else {
    for (double v : read_1d(*time, 0, static_cast<std::size_t>(n_labels))) all.push_back(decode_cf_time(v, units));
  }
  // The binary searches below need sorted labels. Equal neighbours pass, so repeated times are
  // kept as separate frames.
  if (!std::is_sorted(all.begin(), all.end())) {
    throw core::ValueError(fmt::format("time coordinate of variable '{}' is not in ascending order", variable_));
  }

  // The window: start <= t <= end - 1 hour.
  std::size_t i0 = 0, i1 = all.size();
  if (global_start_date || global_end_date) {
    // The first label not before the start, so a label equal to the start is included.
    if (global_start_date) i0 = static_cast<std::size_t>(std::lower_bound(all.begin(), all.end(), *global_start_date) - all.begin());
    if (global_end_date) {
      core::DateTime upper = *global_end_date;
      // For hourly labels this makes the end exclusive: from 2020-01-01 00:00 to 2020-01-02 00:00
      // the last accepted label is 23:00, giving 24 frames.
      upper.local -= std::chrono::hours(1);
      i1 = static_cast<std::size_t>(std::upper_bound(all.begin(), all.end(), upper) - all.begin());
    }
  }
  // Also catches an empty time axis and an end before the start, where i1 can fall below i0. From
  // here on labels_ has at least one entry, which front() and back() below require.
  if (i1 <= i0) {
    throw core::ValueError(fmt::format("Empty time slice for variable {} between {} and {}", core::repr_str(variable_),
                                       stream_date_text(global_start_date), stream_date_text(global_end_date)));
  }
  // Ties window positions to store positions: read_timesteps adds it to each index it is given.
  first_index_ = static_cast<std::int64_t>(i0);
  labels_.assign(all.begin() + static_cast<std::ptrdiff_t>(i0), all.begin() + static_cast<std::ptrdiff_t>(i1));
  auto whole_second = [](core::DateTime d) {
    // Rounds down, so a label at 12:00:00.7 gives 12:00:00.
    d.local = std::chrono::floor<std::chrono::seconds>(d.local);
    return d;
  };
  // Dates given by the caller are kept as they are, the end without the hour taken off for the
  // window. Both serve as the ends of the time normalisation in build_meta_info.
  global_start_ = global_start_date ? *global_start_date : whole_second(labels_.front());
  global_end_ = global_end_date ? *global_end_date : whole_second(labels_.back());

  n_ = static_cast<std::int64_t>(labels_.size());
  const std::uint64_t rows = dims[1]->GetSize(), cols = dims[2]->GetSize();
  // With both sides within 31 bits, the product h_ * w_ used in the reads fits 64 bits.
  if (rows > static_cast<std::uint64_t>(INT32_MAX) || cols > static_cast<std::uint64_t>(INT32_MAX)) {
    throw core::ValueError(fmt::format("variable '{}' has an implausible frame size {} x {}", variable_, rows, cols));
  }
  h_ = static_cast<std::int64_t>(rows);
  w_ = static_cast<std::int64_t>(cols);

  if (options.valid_range) {
    // The bounds serve to clamp and normalise in read_timesteps, which is why an open end is
    // refused here even if it passes check_valid_range.
    const auto [lo, hi] = *options.valid_range;
    check_valid_range(lo, hi);
    // Beyond what the range means, this source normalises with its bounds.
    if (!std::isfinite(lo) || !std::isfinite(hi)) {
      throw core::ValueError(fmt::format("valid_range bounds must be finite, got {}: the Zarr source normalises "
                                         "values with them",
                                         detail::range_text(*options.valid_range)));
    }
    valid_range_ = options.valid_range;
  }

  bool has_fill = false;
  const double fill = arr.GetNoDataValueAsDouble(&has_fill);
  // The stored type goes along with the fill value, since reads deliver doubles and the match has
  // to know what type the number came from. A type that is not numeric is treated as float64.
  const std::string stored_type = arr.GetDataType().GetClass() == GEDTC_NUMERIC
                                      ? detail::gdal_type_name(arr.GetDataType().GetNumericDataType())
                                      : std::string("float64");
  if (has_fill) fill_value_ = NodataValue(fill, stored_type);
  // A second, independent missing marker: a value matching either one becomes NaN. One stored as
  // text is ignored.
  if (auto a = find_attr(arr, "missing_value"); a && a->GetDataType().GetClass() == GEDTC_NUMERIC) {
    missing_value_ = NodataValue(attr_number(*a, "missing_value"), stored_type);
  }

  units_ = arr.GetUnit();
  if (auto a = find_attr(arr, "units")) units_ = attr_text(*a);
  if (auto a = find_attr(arr, "long_name")) long_name_ = attr_text(*a);

  // Orientation from the first two coordinate values, when present.
  if (auto lat = summarize_axis(root, "latitude"); lat && lat->count > 1) flip_rows_ = lat->second > lat->first;
  // Longitude that falls with the index puts east first, so columns are flipped.
  if (auto lon = summarize_axis(root, "longitude"); lon && lon->count > 1) flip_cols_ = lon->second < lon->first;
}

ZarrStreamingSource::~ZarrStreamingSource() {
  // Reads hold the same mutex, so the dataset is not closed in the middle of one.
  std::lock_guard lock(mutex_);
  store_.reset();
}

// Checks the shape of the index array, then hands its values to the span overload, which does the
// work.
ValueArray ZarrStreamingSource::read_timesteps(const core::NdArray<std::int64_t>& time_indices) const {
  if (time_indices.ndim() != 1) throw core::ValueError("time_indices must be 1-D");
  return read_timesteps(time_indices.span());
}

// Returns (n, rows, columns, 1) in the order of `idx`, repeats included. Index 0 is the first
// label of the window, not of the store.
ValueArray ZarrStreamingSource::read_timesteps(std::span<const std::int64_t> idx) const {
  // Negative indices do not count from the end: both ends are checked before anything is allocated
  // or read.
  const bool negative = std::any_of(idx.begin(), idx.end(), [](std::int64_t i) { return i < 0; });
  const bool too_big = std::any_of(idx.begin(), idx.end(), [&](std::int64_t i) { return i >= n_; });
  if (negative || too_big) throw core::IndexError(fmt::format("time_indices out of range [0, {})", n_));
  if (!valid_range_) {
    throw core::ValueError(
        "read_timesteps requires valid_range to be set (used as normalisation endpoints to keep values within fp16 "
        "range).");
  }
  const auto n = static_cast<std::int64_t>(idx.size());
  // The output size depends on the caller's list, so it is checked before the allocation that
  // follows.
  detail::check_allocation({n, h_, w_, 1}, value_type_size(dtype_), value_type_name(dtype_));
  ValueArray out = ValueArray::zeros(dtype_, {n, h_, w_, 1});
  // Besides saving work, this keeps a zero frame size out of the division that sets batch_cap.
  if (n == 0 || h_ == 0 || w_ == 0) return out;

  const std::int64_t frame = h_ * w_;
  // With scale 1 and offset 0 the arithmetic is skipped and the values are only narrowed to
  // float32.
  const bool apply = scale_factor_ != 1.0 || add_offset_ != 0.0;
  const float scale = static_cast<float>(scale_factor_);
  const float offset = static_cast<float>(add_offset_);
  const LoadUnits units = LoadUnits::of(*valid_range_);
  const float lo = units.lo;
  const float hi = static_cast<float>(valid_range_->second);
  // A 721 x 1440 frame has 1,038,240 values, so 8 frames fit into the 8,388,608 of a batch. A
  // frame larger than the batch is still read, one at a time.
  const std::int64_t batch_cap = std::max<std::int64_t>(1, kReadBatchValues / frame);
  // The double buffer comes on top of the output; it is checked at the largest size any run can
  // need.
  detail::check_allocation({std::min(batch_cap, n), h_, w_}, 8, "float64");
  std::vector<double> buf;

  // Held for the entire loop, so concurrent callers take turns on the shared dataset.
  std::lock_guard lock(mutex_);
  detail::QuietGdalErrors quiet;
  const auto f64 = GDALExtendedDataType::Create(GDT_Float64);
  out.visit([&](auto& arr) {
    using T = std::remove_reference_t<decltype(arr[0])>;
    std::int64_t k = 0;
    // Indices 4, 5, 6, 9 make two reads, one of three frames and one of a single frame. A repeated
    // or falling index ends a run, as does reaching batch_cap.
    while (k < n) {
      // A run of consecutive indices, read in one call.
      std::int64_t run = 1;
      while (k + run < n && run < batch_cap && idx[static_cast<std::size_t>(k + run)] == idx[static_cast<std::size_t>(k + run - 1)] + 1) ++run;
      buf.resize(static_cast<std::size_t>(run * frame));
      // GDAL wants positions in the store: with a window starting at 100, index 4 reads frame 104.
      const GUInt64 start[3] = {static_cast<GUInt64>(first_index_ + idx[static_cast<std::size_t>(k)]), 0, 0};
      const size_t count[3] = {static_cast<size_t>(run), static_cast<size_t>(h_), static_cast<size_t>(w_)};
      if (!store_->array->Read(start, count, nullptr, nullptr, f64, buf.data())) {
        throw core::OSError(detail::gdal_last_error(fmt::format("cannot read frames of variable '{}'", variable_)));
      }
      for (std::int64_t r = 0; r < run; ++r) {
        const double* in = buf.data() + r * frame;
        T* dst = arr.data() + (k + r) * frame;
        for (std::int64_t y = 0; y < h_; ++y) {
          // Output row 0 is to be the northernmost: in a flipped axis of 721 rows it comes from
          // stored row 720.
          const std::int64_t sy = flip_rows_ ? h_ - 1 - y : y;
          for (std::int64_t x = 0; x < w_; ++x) {
            const std::int64_t sx = flip_cols_ ? w_ - 1 - x : x;
            double raw = in[sy * w_ + sx];
            // Compared in stored units, before scale and offset, because the markers are written
            // that way in the store.
            if (fill_value_.matches(raw) || missing_value_.matches(raw)) {
              raw = std::numeric_limits<double>::quiet_NaN();
            }
            float v = static_cast<float>(raw);
            // Scale first, then offset, both in float32: a stored 1000 with scale 0.01 and offset
            // 273 becomes 283.
            if (apply) v = v * scale + offset;
            // Values outside the range are moved to the nearer bound, not masked: with (200, 320),
            // 350 becomes 320. NaN fails both comparisons, so missing values stay NaN through the
            // clamp.
            if (v < lo) v = lo;
            if (v > hi) v = hi;
            // Comes after the clamp, so what is normalised lies between the bounds or is NaN,
            // which keeps the results small enough for a half-precision cube.
            v = units.normalised(v);
            dst[y * w_ + x] = static_cast<T>(v);
          }
        }
      }
      // Moves past the frames just written; since a run has at least one frame, the loop ends.
      k += run;
    }
  });
  return out;
}

// Describes the window as read_timesteps delivers it, flips included, so the description and the
// frames must use the same orientation flags.
MetaInfo ZarrStreamingSource::build_meta_info() const {
  std::optional<AxisSummary> lon, lat;
  {
    // The lock covers only the two axis reads; what follows uses members and local values.
    std::lock_guard lock(mutex_);
    detail::QuietGdalErrors quiet;
    lon = summarize_axis(*store_->root, "longitude");
    lat = summarize_axis(*store_->root, "latitude");
  }
  // Construction accepts a store without these coordinates, but no transform or bounds can be
  // derived without them.
  if (!lon) throw core::KeyError("longitude");
  if (!lat) throw core::KeyError("latitude");
  if (lon->count == 0) throw core::IndexError("index 0 is out of bounds for axis 0 with size 0");
  if (lat->count == 0) throw core::IndexError("index 0 is out of bounds for axis 0 with size 0");

  std::vector<std::string> stamps;
  std::vector<double> t_norms;
  stamps.reserve(labels_.size());
  t_norms.reserve(labels_.size());
  // One stamp and one normalised time per label, in window order, so entry i belongs to index i of
  // read_timesteps.
  for (const auto& label : labels_) {
    stamps.push_back(core::description_date_text(label));
    t_norms.push_back(utils::normalize_time(label, global_start_, global_end_));
  }

  // Pixel centres; the reads put the northernmost row and westernmost
  // column first, so describe the grid the same way.
  const double px = lon->count > 1 ? std::fabs(lon->second - lon->first) : 0.25;
  const double py = lat->count > 1 ? std::fabs(lat->first - lat->second) : 0.25;
  // After a flip the last stored value is the one at the left edge; the same swap gives the other
  // three edges.
  const double west = flip_cols_ ? lon->last : lon->first;
  const double east = flip_cols_ ? lon->first : lon->last;
  const double north = flip_rows_ ? lat->last : lat->first;
  const double south = flip_rows_ ? lat->first : lat->last;
  // Coordinates are pixel centres while the transform starts at the outer corner, hence the half
  // pixel. Longitude from 0 and latitude from 90 at 0.25 spacing give an origin of -0.125 and
  // 90.125; the row step is negative because rows run south.
  const Transform6 transform{px, 0.0, west - px / 2, 0.0, -py, north + py / 2};

  MetaInfo meta;
  meta.set_timestamps(stamps);
  meta.set_t_norms(t_norms);
  meta.set_crs(kWgs84Wkt);
  meta.set_transform(transform);
  meta.set_trans_matrix(transform);
  meta.set_width(w_);
  meta.set_height(h_);
  meta.set_n_bands(1);
  // Outer edges in the order west, south, east, north: longitudes 0 to 359.75 and latitudes -90 to
  // 90 at 0.25 give -0.125, -90.125, 359.875, 90.125.
  meta.set_bounds(Bounds4{west - px / 2, south - py / 2, east + px / 2, north + py / 2});
  // Records the factor the reads apply, so an override from the options appears here in place of
  // the store's own.
  meta.set_scale_factor(scale_factor_);
  meta.set_source_units(units_);
  meta.set_source_long_name(long_name_);
  meta.set_source_variable(variable_);
  meta.set_source_zarr_path(zarr_path_);
  return meta;
}

}  // namespace qorv::encoder
