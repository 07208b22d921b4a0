// The names a NetCDF file stores its variables by, as the NetCDF library
// checks them: valid UTF-8 of 1 to 255 bytes, no "/", no control character
// or DEL, a first character that is a letter, a digit, "_" or beyond ASCII,
// and no blank at the end. Band names come from outside (a GeoTIFF's band
// descriptions, an array folder's metadata), so the export makes each one
// such a name by one rule, and the writer refuses what the rule would not
// give before the file is made.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qorv::interop {

// The longest name, in bytes, that NetCDF stores and its readers read
// back: the library takes 256, but its Python binding reads a name of 256
// bytes past its end and cannot open the file.
inline constexpr std::size_t kNetcdfMaxName = 255;

// Why NetCDF cannot store a variable named `name` ("it holds '/'", "it is
// empty", ...); nullopt when it can.
std::optional<std::string> netcdf_name_problem(std::string_view name);

// `name` as NetCDF can store it: each character NetCDF cannot take where it
// stands (a "/", a control character, a byte that is no UTF-8, a first
// character that is no letter, digit or "_", a blank at the end) becomes
// "_", and the text is cut to its first `max_bytes` bytes (at most
// kNetcdfMaxName) on a character's boundary. A name NetCDF takes whole
// comes back unchanged. Empty for an empty name.
std::string netcdf_writable_name(std::string_view name, std::size_t max_bytes = kNetcdfMaxName);

}  // namespace qorv::interop
