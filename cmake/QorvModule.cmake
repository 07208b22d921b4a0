# qorv_module(<name> [DEPS <targets>...] [LIBS <third-party targets>...])
#
# Builds the library target qorv_<name> from every .cpp below src/qorv/<name>
# (subfolders included), except "_torch.cpp" files, which need LibTorch and
# go into qorv_torch. DEPS are the lower modules it may use; LIBS the
# third-party libraries only this module needs. Every module target is also
# collected in QORV_MODULE_TARGETS for the qorv umbrella.
#
# Every include of "qorv/<module>/..." in the module's sources is checked at
# configure time against the modules it may use (itself and DEPS, with
# theirs): an include against the grain stops the build.
function(qorv_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;LIBS" ${ARGN})
  string(REPLACE "/" "_" target_suffix ${name})
  set(target qorv_${target_suffix})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/qorv/${name}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "_torch\\.cpp$")
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/qorv/${name}/*.hpp)

  set(allowed ${name})
  foreach(dep IN LISTS ARG_DEPS)
    get_property(dep_allowed GLOBAL PROPERTY ${dep}_QORV_ALLOWED)
    list(APPEND allowed ${dep_allowed})
  endforeach()
  list(REMOVE_DUPLICATES allowed)
  set_property(GLOBAL PROPERTY ${target}_QORV_ALLOWED ${allowed})
  foreach(file IN LISTS sources headers)
    file(STRINGS ${file} includes REGEX "^#include \"qorv/")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^#include \"qorv/([^\"]*)/[^/\"]*\".*" "\\1" dir "${line}")
      set(ok FALSE)
      foreach(module IN LISTS allowed)
        if(dir STREQUAL module OR dir MATCHES "^${module}/")
          set(ok TRUE)
        endif()
      endforeach()
      if(NOT ok)
        file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${file})
        message(FATAL_ERROR "${rel}: ${line} reaches module \"${dir}\", which ${target} may not use")
      endif()
    endforeach()
  endforeach()

  add_library(${target} ${sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter)
  target_link_libraries(${target} PUBLIC qorv_deps ${ARG_DEPS} ${ARG_LIBS})
  if(QORV_PCH)
    # nlohmann/json, {fmt} and the standard containers are in almost every
    # translation unit; parsing them once saves much of a cold build.
    if(TARGET qorv_core AND NOT name STREQUAL "core")
      target_precompile_headers(${target} REUSE_FROM qorv_core)
    else()
      target_precompile_headers(${target} PRIVATE
        <nlohmann/json.hpp> <fmt/format.h> <algorithm> <cstdint> <filesystem> <functional>
        <map> <memory> <mutex> <optional> <string> <string_view> <vector>)
    endif()
  endif()
  set(QORV_MODULE_TARGETS ${QORV_MODULE_TARGETS} ${target} PARENT_SCOPE)
endfunction()
