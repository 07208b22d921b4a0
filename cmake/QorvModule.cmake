# qorv_module(<name> [DEPS <targets>...] [LIBS <third-party targets>...]
#             [EXCLUDE <subfolders>...])
#
# Builds the library target qorv_<name> (a "/" in <name> becomes "_") from
# every .cpp below src/qorv/<name> (subfolders included), except "_torch.cpp"
# files, which need LibTorch and go into qorv_torch, and except the EXCLUDE
# subfolders, which are modules of their own. DEPS are the lower modules it
# may use; LIBS the third-party libraries only this module needs. Every module target is also
# collected in QORV_MODULE_TARGETS for the qorv umbrella.
#
# Every include of "qorv/<module>/..." in the module's sources is checked at
# configure time against the modules it may use (itself and DEPS, with
# theirs): an include against the grain stops the build.
function(qorv_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;LIBS;EXCLUDE" ${ARGN})
  # Excluded subfolders count as modules of their own even before they are
  # declared (they sit above this one), so including them is refused.
  set(ARG_EXCLUDE_FULL)
  foreach(sub IN LISTS ARG_EXCLUDE)
    list(APPEND ARG_EXCLUDE_FULL ${name}/${sub})
  endforeach()
  string(REPLACE "/" "_" target_suffix ${name})
  set(target qorv_${target_suffix})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/qorv/${name}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "_torch\\.cpp$")
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/qorv/${name}/*.hpp)
  foreach(sub IN LISTS ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "/src/qorv/${name}/${sub}/")
    list(FILTER headers EXCLUDE REGEX "/src/qorv/${name}/${sub}/")
  endforeach()

  set(allowed ${name})
  set_property(GLOBAL APPEND PROPERTY QORV_MODULE_NAMES ${name})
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
      # The module owning an included folder is the longest module name
      # that is a prefix of it (encoder/auto_encode before encoder).
      get_property(known GLOBAL PROPERTY QORV_MODULE_NAMES)
      set(owner "")
      foreach(module IN LISTS known ARG_EXCLUDE_FULL)
        string(LENGTH "${module}" len)
        string(LENGTH "${owner}" owner_len)
        if((dir STREQUAL module OR dir MATCHES "^${module}/") AND len GREATER owner_len)
          set(owner ${module})
        endif()
      endforeach()
      list(FIND allowed "${owner}" found)
      set(ok TRUE)
      if(owner STREQUAL "" OR found EQUAL -1)
        set(ok FALSE)
      endif()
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
    # Qt makes its users position-independent; a header compiled without
    # -fPIC would be refused there, so those modules precompile their own.
    set(pic_libs ${ARG_LIBS})
    list(FILTER pic_libs INCLUDE REGEX "^Qt6::")
    if(TARGET qorv_core AND NOT name STREQUAL "core" AND NOT pic_libs)
      target_precompile_headers(${target} REUSE_FROM qorv_core)
    else()
      target_precompile_headers(${target} PRIVATE
        <nlohmann/json.hpp> <fmt/format.h> <algorithm> <cstdint> <filesystem> <functional>
        <map> <memory> <mutex> <optional> <string> <string_view> <vector>)
    endif()
  endif()
  set(QORV_MODULE_TARGETS ${QORV_MODULE_TARGETS} ${target} PARENT_SCOPE)
endfunction()
