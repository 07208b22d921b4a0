// The writer home's raster creations by name: the only GDAL calls that make
// a file. `name` is the temporary file interop::write_whole_file hands its
// callback, a MemoryFile's path, or "" for the MEM driver, so what lands
// under a user's name always goes through a PartFile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <gdal_priv.h>

namespace qorv::core {

// nullptr, with GDAL's error set, when the driver refuses; the caller owns
// the result.
GDALDataset* create_raster(GDALDriver& driver, const std::string& name, std::int64_t width, std::int64_t height,
                           std::int64_t bands, GDALDataType type, char** options);
GDALDataset* create_raster_copy(GDALDriver& driver, const std::string& name, GDALDataset& source, char** options);
GDALDataset* create_multidimensional(GDALDriver& driver, const std::string& name);
// GDAL's translation of `source` into `name` with the program's
// `arguments` ("-of", "GTiff", "-srcwin", ...).
GDALDataset* translate_raster(const std::string& name, GDALDataset& source, const std::vector<std::string>& arguments);

// Fills a file of GDAL's memory file system ("/vsimem/..."; any other name
// is refused as not made) with `size` bytes; a file not whole is removed.
enum class MemoryWrite { done, not_made, cut_short };
MemoryWrite write_memory_file(const std::string& name, const void* data, std::size_t size);

}  // namespace qorv::core
