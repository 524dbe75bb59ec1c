# Finds the Arnold SDK in ARNOLD_LOCATION: include/ai.h, the renderer library
# under bin/ or lib/, and the version from include/ai_version.h.
# Sets ArnoldSDK_FOUND and ArnoldSDK_VERSION; defines Arnold::ai when found.
# Honours QUIET and REQUIRED; the caller says what to do when it is missing.
set(ArnoldSDK_INCLUDE_DIR "")
if(ARNOLD_LOCATION AND EXISTS "${ARNOLD_LOCATION}/include/ai.h")
  set(ArnoldSDK_INCLUDE_DIR "${ARNOLD_LOCATION}/include")
endif()
find_library(ArnoldSDK_LIBRARY NAMES ai PATHS "${ARNOLD_LOCATION}/bin" "${ARNOLD_LOCATION}/lib"
             NO_DEFAULT_PATH)

set(ArnoldSDK_VERSION "")
if(ArnoldSDK_INCLUDE_DIR AND EXISTS "${ArnoldSDK_INCLUDE_DIR}/ai_version.h")
  file(STRINGS "${ArnoldSDK_INCLUDE_DIR}/ai_version.h" _ai_version_lines
       REGEX "^#define AI_VERSION_(ARCH_NUM|MAJOR_NUM|MINOR_NUM|FIX)[ \t]")
  set(_ai_version_parts "")
  foreach(_part ARCH_NUM MAJOR_NUM MINOR_NUM FIX)
    string(REGEX MATCH "AI_VERSION_${_part}[ \t]+\"?([0-9]+)" _m "${_ai_version_lines}")
    list(APPEND _ai_version_parts "${CMAKE_MATCH_1}")
  endforeach()
  string(REPLACE ";" "." ArnoldSDK_VERSION "${_ai_version_parts}")
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(ArnoldSDK
  REQUIRED_VARS ArnoldSDK_INCLUDE_DIR ArnoldSDK_LIBRARY
  VERSION_VAR ArnoldSDK_VERSION)

if(ArnoldSDK_FOUND AND NOT TARGET Arnold::ai)
  add_library(Arnold::ai UNKNOWN IMPORTED)
  set_target_properties(Arnold::ai PROPERTIES
    IMPORTED_LOCATION "${ArnoldSDK_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${ArnoldSDK_INCLUDE_DIR}")
endif()
