// The two guards gdal_ready() installs (gdal_guards.cpp).
#pragma once

namespace qorv::core::detail {

// GDAL's handler of plain file names wrapped so that every open to read
// runs check_gdal_name first, and every registered driver's open likewise.
// Run once, after the drivers are registered.
void install_gdal_guards();

}  // namespace qorv::core::detail
