// The block reshape of the GPU compressor's training data: one sample per
// block of bh x bw pixels and frame, held in RAM or, when RAM would not
// hold input and output at once, in a private file of the temporary folder
// that is removed as soon as the values are released.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <random>

#include <fmt/format.h>

#include "qorv/core/env.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/int_math.hpp"
#include "qorv/core/writes/part_files.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/encoder/compressor/block_layout.hpp"
#include "qorv/encoder/gpugrid/gpugrid_compressor.hpp"
#include "qorv/encoder/planner/plan_settings.hpp"

namespace qorv::encoder::gpugrid {

using core::Json;

namespace {

// Turns a pixel cube into one row per block and frame for the compressor. apply_block_reshape
// checks the cube, rewrites the height and width in meta_info to count blocks, estimates the
// memory needed and then replaces cpu_values and cpu_mask. When the estimate exceeds the available
// memory, the output array lives in storage from file_backed_storage, whose deleter removes the
// file. The steps depend on order: the element type is settled before sizes are computed, and a
// folder is chosen before the values are written.
constexpr double kGiB = 1073741824.0;

// Storage of `count` elements in a new file of `folder`: created exclusively
// under a random name with mode 0600 (nobody else can open, replace or read
// it), mapped, and unlinked and unmapped when the last holder lets go.
template <typename T>
std::shared_ptr<T[]> file_backed_storage(const std::filesystem::path& folder, std::int64_t count,
                                         std::string* path_out) {
  std::random_device rd;
  const std::uint64_t token = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  const std::filesystem::path path = folder / fmt::format("qorv_blk_{}_{:016x}.dat", ::getpid(), token);
  const int fd = core::open_for_writing(path, core::WriteOpen::new_file, {}, 0600);
  // mmap rejects a length of zero, so an empty array still gets room for one element.
  const std::size_t bytes = static_cast<std::size_t>(std::max<std::int64_t>(count, 1)) * sizeof(T);
  void* map = MAP_FAILED;
  // The file must have its full length before it is used through the mapping, because touching a
  // page beyond the end of a file raises SIGBUS.
  if (::ftruncate(fd, static_cast<off_t>(bytes)) == 0) {
    map = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  // Saved before close, which may overwrite errno and with it the reason reported below. Closing
  // the descriptor does not end the mapping.
  const int err = errno;
  ::close(fd);
  if (map == MAP_FAILED) {
    ::unlink(path.c_str());
    throw core::OSError(fmt::format("cannot map {}: {}", path.string(), std::strerror(err)));
  }
  *path_out = path.string();
  const std::string keep = path.string();
  // The deleter holds its own copies of the length and the path, since it runs long after this
  // function has returned.
  return std::shared_ptr<T[]>(static_cast<T*>(map), [bytes, keep](T* p) {
    ::munmap(p, bytes);
    ::unlink(keep.c_str());
  });
}

}  // namespace

void QORVCompressor::apply_block_reshape(std::pair<std::int64_t, std::int64_t> block_size) {
  const auto [bh, bw] = block_size;
  check_block_size(bh, bw, train_mode);
  const Json* ts = meta_info.find("timestamps");
  // A missing or empty timestamp list counts as one frame, so a single image needs no timestamps.
  std::int64_t T = ts ? static_cast<std::int64_t>(core::list_copy(*ts).size()) : 0;
  if (T == 0) T = 1;
  const std::int64_t H = meta_info.height(), W = meta_info.width(), C = meta_info.n_bands();
  // Rounds up so that a partial block at the bottom or right edge is kept: H = 10 with bh = 4
  // gives hb = 3 and h_pad = 12, which is 2 padded rows.
  const std::int64_t hb = core::ceil_div(H, bh), wb = core::ceil_div(W, bw);
  const std::int64_t h_pad = hb * bh, w_pad = wb * bw;
  if (!cpu_values || cpu_values.size() != T * H * W * C || !cpu_mask || cpu_mask.size() != T * H * W) {
    throw core::ValueError(fmt::format("training values do not hold a ({}, {}, {}, {}) cube", T, H, W, C));
  }
  // From here meta_info's height and width count blocks, while the locals H and W keep the pixel
  // size that block_values and block_validity need below.
  meta_info.set("original_shape", Json::array({T, H, W, C}));
  meta_info.set("padded_shape", Json::array({T, h_pad, w_pad, C}));
  meta_info.set_height(hb);
  meta_info.set_width(wb);
  const std::int64_t outputs = bh * bw * C;
  std::cout << fmt::format("[block reshape] block=[{}, {}]: ({}, {}, {}, {}) -> ({}, {}, {}, {})  (pad: +{} rows, +{} cols)\n",
                           bh, bw, T, H, W, C, T, hb, wb, outputs, h_pad - H, w_pad - W);

  if (cpu_values.is_f32()) {
    const double gb_before = static_cast<double>(cpu_values.size()) * 4 / kGiB;
    // Above 8 GiB, which is 2^31 float32 values, half precision cuts the input, and with it the
    // output, to half the size.
    if (gb_before > 8.0) {
      std::cout << fmt::format("[block reshape] downcasting cpu_values float32 -> float16 ({} GB -> {} GB) to fit RAM\n",
                               core::fixed(gb_before, 1), core::fixed(gb_before / 2, 1));
      cpu_values = cpu_values.astype(ValueType::float16);
    }
  }
  // Read after the possible downcast, so all sizes below follow the type that is really stored.
  const std::int64_t bytes_per_elem = cpu_values.is_f16() ? 2 : 4;
  const std::int64_t out_n = T * hb * wb * outputs;
  const double out_gb = static_cast<double>(out_n * bytes_per_elem) / kGiB;
  const std::optional<std::int64_t> avail = services->host_available_bytes();
  // When the host cannot tell its available memory, 64 GiB is assumed.
  const double avail_gb = avail ? static_cast<double>(*avail) / kGiB : 64.0;
  const double input_gb = static_cast<double>(cpu_values.size() * bytes_per_elem) / kGiB;
  // Input and output exist side by side during the reshape, plus 4 GiB of headroom. With 10 GiB
  // each the peak is 24 GiB, so 20 GiB available selects the file.
  const double peak = input_gb + out_gb + 4.0;
  const bool use_file = peak > avail_gb;
  std::cout << fmt::format("[block reshape] input {} GB, output {} GB, peak {} GB vs avail {} GB => {} output buffer\n",
                           core::fixed(input_gb, 1), core::fixed(out_gb, 1), core::fixed(peak, 1),
                           core::fixed(avail_gb, 1), use_file ? "memmap" : "RAM");

  std::optional<std::filesystem::path> chosen;
  if (use_file) {
    // Asks for a tenth more disk space than the output takes: 20 GiB of output needs 22 GiB free.
    const auto need = static_cast<std::uintmax_t>(out_gb * kGiB * 1.1);
    std::vector<std::string> candidates;
    // The configured folder is tried first, and the first candidate with enough space wins.
    if (auto dir = core::env_text("PYQORV_TMPDIR"); dir && !dir->empty()) candidates.push_back(*dir);
    std::error_code ec;
    candidates.push_back(std::filesystem::temp_directory_path(ec).string());
    for (const auto& cand : candidates) {
      const auto space = std::filesystem::space(cand, ec);
      // A folder whose free space cannot be read is passed over instead of ending the reshape.
      if (ec) continue;
      const bool ok = space.available >= need;
      std::cout << fmt::format("[block reshape]   candidate {} free = {} GB{}\n", cand,
                               core::fixed(static_cast<double>(space.available) / kGiB, 1), ok ? " [OK]" : " [too small]");
      if (ok) {
        chosen = cand;
        break;
      }
    }
    if (!chosen) {
      throw core::RuntimeError(fmt::format(
          "No tmp dir found with {} GB free. Set PYQORV_TMPDIR=<path> to point at a drive with space.",
          core::fixed(static_cast<double>(need) / kGiB, 1)));
    }
  }

  std::string file_path;
  // visit supplies the array with its real element type, so the storage is made for that same
  // type. The old values are released only when the result is assigned, after the blocks have been
  // built.
  cpu_values = cpu_values.visit([&](const auto& arr) {
    using T_ = std::remove_cvref_t<decltype(*arr.data())>;
    std::shared_ptr<T_[]> storage;
    if (chosen) {
      storage = file_backed_storage<T_>(*chosen, out_n, &file_path);
      std::cout << "[block reshape] memmap path: " << file_path << "\n";
    }
    return ValueArray(block_values(arr, T, H, W, C, bh, bw, std::move(storage)));
  });
  // Reset to nullopt for a RAM result, so no path from an earlier reshape lingers.
  block_file_path = chosen ? std::optional<std::string>(file_path) : std::nullopt;

  // Built from the pixel mask, which the next line replaces with one entry per block and frame.
  const core::NdArray<bool> mask = block_validity(cpu_mask, T, H, W, bh, bw);
  cpu_mask = mask;
  std::int64_t n_valid = 0;
  for (bool v : mask) n_valid += v ? 1 : 0;
  std::cout << "[block reshape] cpu_values " << core::shape_str(cpu_values.shape()) << ", cpu_mask "
            << core::shape_str(cpu_mask.shape()) << ", valid blocks " << n_valid << "/" << mask.size() << "\n"
            << std::flush;
}

}  // namespace qorv::encoder::gpugrid
