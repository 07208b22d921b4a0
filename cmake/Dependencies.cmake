# Third-party libraries, all from Debian packages (scripts/install-deps.sh).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(Eigen3 REQUIRED NO_MODULE)
find_package(GDAL REQUIRED)
# GDAL's reference systems are PROJ's; its file access is set through PROJ's own
# interface (core/opens/proj_files).
find_package(PROJ REQUIRED CONFIG)
find_package(OpenMP REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(LZMA REQUIRED IMPORTED_TARGET liblzma)
# CRC-32 of ZIP entries.
find_package(ZLIB REQUIRED)
# Howard Hinnant's date library is header-only on Debian.
find_path(DATE_INCLUDE_DIR date/date.h REQUIRED)
# Configuration files (YAML) and the command-line tool.
find_package(yaml-cpp REQUIRED)
find_package(CLI11 REQUIRED)

add_library(qorv_deps INTERFACE)
target_include_directories(qorv_deps SYSTEM INTERFACE ${DATE_INCLUDE_DIR})
target_link_libraries(qorv_deps INTERFACE
  nlohmann_json::nlohmann_json fmt::fmt Eigen3::Eigen GDAL::GDAL PROJ::proj
  OpenMP::OpenMP_CXX PkgConfig::ZSTD PkgConfig::LZMA ZLIB::ZLIB Threads::Threads)

# The HTTP server's listener (its module only): Beast on Asio, header-only.
find_package(Boost 1.74 REQUIRED)

if(QORV_WITH_TORCH)
  find_package(Torch REQUIRED)
endif()
