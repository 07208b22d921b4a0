// GDAL set-up, error text and in-memory files for the exports.
#include "qorv/interop/gdal_support.hpp"

#include <atomic>
#include <mutex>

#include <cpl_error.h>
#include <cpl_vsi.h>
#include <gdal.h>

#include "qorv/core/errors.hpp"

namespace qorv::interop {

void ensure_gdal() {
  static std::once_flag once;
  std::call_once(once, [] { GDALAllRegister(); });
}

void raise_gdal_error(const std::string& fallback) {
  const char* msg = CPLGetLastErrorMsg();
  std::string text = (msg != nullptr && *msg != '\0') ? msg : fallback;
  CPLErrorReset();
  throw core::RuntimeError(text);
}

QuietGdalErrors::QuietGdalErrors() {
  CPLPushErrorHandler(CPLQuietErrorHandler);
  CPLErrorReset();
}
QuietGdalErrors::~QuietGdalErrors() { CPLPopErrorHandler(); }

namespace {
std::string unique_memory_name(const std::string& suffix) {
  static std::atomic<std::uint64_t> counter{0};
  return "/vsimem/qorv-interop-" + std::to_string(reinterpret_cast<std::uintptr_t>(&counter)) + "-" +
         std::to_string(counter.fetch_add(1)) + suffix;
}
}  // namespace

MemoryFile::MemoryFile(const std::string& suffix) : path_(unique_memory_name(suffix)) { ensure_gdal(); }

MemoryFile::MemoryFile(core::ByteView bytes, const std::string& suffix) : MemoryFile(suffix) {
  VSILFILE* fp = VSIFOpenL(path_.c_str(), "wb");
  if (fp == nullptr) raise_gdal_error("cannot create in-memory file " + path_);
  const std::size_t written = VSIFWriteL(bytes.data(), 1, bytes.size(), fp);
  VSIFCloseL(fp);
  if (written != bytes.size()) {
    VSIUnlink(path_.c_str());
    raise_gdal_error("cannot write in-memory file " + path_);
  }
}

MemoryFile::~MemoryFile() {
  if (!path_.empty()) VSIUnlink(path_.c_str());
}

MemoryFile::MemoryFile(MemoryFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

core::Bytes MemoryFile::bytes() const {
  vsi_l_offset length = 0;
  GByte* data = VSIGetMemFileBuffer(path_.c_str(), &length, FALSE);
  if (data == nullptr) throw core::ValueError("in-memory file " + path_ + " holds nothing");
  return core::Bytes(data, data + length);
}

}  // namespace qorv::interop
