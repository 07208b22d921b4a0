/*
 * Turns each creation request into a GDAL call and passes the dataset pointer back unchecked, so a
 * null result is the caller's to test. Memory files go through GDAL's virtual file calls instead
 * and report a status.
 */
#include "qorv/core/writes/gdal_creates.hpp"

#include <cpl_string.h>
#include <cpl_vsi.h>
#include <gdal_utils.h>

namespace qorv::core {

GDALDataset* create_raster(GDALDriver& driver, const std::string& name, std::int64_t width, std::int64_t height,
                           std::int64_t bands, GDALDataType type, char** options) {
  return driver.Create(name.c_str(), static_cast<int>(width), static_cast<int>(height), static_cast<int>(bands), type,
                       options);
}

GDALDataset* create_raster_copy(GDALDriver& driver, const std::string& name, GDALDataset& source, char** options) {
  // FALSE makes the copy non-strict: the driver may adapt what its format cannot hold exactly
  // instead of failing.
  return driver.CreateCopy(name.c_str(), &source, FALSE, options, nullptr, nullptr);
}

GDALDataset* create_multidimensional(GDALDriver& driver, const std::string& name) {
  return driver.CreateMultiDimensional(name.c_str(), nullptr, nullptr);
}

GDALDataset* translate_raster(const std::string& name, GDALDataset& source, const std::vector<std::string>& arguments) {
  CPLStringList argv;
  for (const std::string& a : arguments) argv.AddString(a.c_str());
  GDALTranslateOptions* options = GDALTranslateOptionsNew(argv.List(), nullptr);
  // Null means the arguments did not parse, so nothing has been created yet.
  if (options == nullptr) return nullptr;
  GDALDatasetH out = GDALTranslate(name.c_str(), GDALDataset::ToHandle(&source), options, nullptr);
  GDALTranslateOptionsFree(options);
  return GDALDataset::FromHandle(out);
}

MemoryWrite write_memory_file(const std::string& name, const void* data, std::size_t size) {
  // VSIFOpenL also opens ordinary disk paths, and "wb" would truncate one, so the prefix is tested
  // first.
  if (!name.starts_with("/vsimem/")) return MemoryWrite::not_made;
  VSILFILE* fp = VSIFOpenL(name.c_str(), "wb");
  if (fp == nullptr) return MemoryWrite::not_made;
  const std::size_t written = VSIFWriteL(data, 1, size, fp);
  VSIFCloseL(fp);
  // With size 10 and 6 bytes written, the name is unlinked and cut_short returned.
  if (written == size) return MemoryWrite::done;
  VSIUnlink(name.c_str());
  return MemoryWrite::cut_short;
}

}  // namespace qorv::core
