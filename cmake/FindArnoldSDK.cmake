# Finds the Arnold SDK in ARNOLD_LOCATION: include/ai.h, the renderer library
# under bin/ or lib/, and the version from include/ai_version.h.
# Defines Arnold::ai and ArnoldSDK_VERSION.
if(NOT ARNOLD_LOCATION OR NOT EXISTS "${ARNOLD_LOCATION}/include/ai.h")
  message(FATAL_ERROR
    "ARNOLD_LOCATION is '${ARNOLD_LOCATION}', which holds no Arnold SDK "
    "(no include/ai.h). Point it at the SDK folder, or leave it empty to build "
    "against the stand-in renderer.")
endif()

find_library(ArnoldSDK_LIBRARY NAMES ai PATHS "${ARNOLD_LOCATION}/bin" "${ARNOLD_LOCATION}/lib"
             NO_DEFAULT_PATH)
if(NOT ArnoldSDK_LIBRARY)
  message(FATAL_ERROR "No Arnold renderer library (ai) under ${ARNOLD_LOCATION}/bin or /lib.")
endif()

set(ArnoldSDK_VERSION "")
if(EXISTS "${ARNOLD_LOCATION}/include/ai_version.h")
  file(STRINGS "${ARNOLD_LOCATION}/include/ai_version.h" _ai_version_lines
       REGEX "^#define AI_VERSION_(ARCH_NUM|MAJOR_NUM|MINOR_NUM|FIX)[ \t]")
  foreach(_part ARCH_NUM MAJOR_NUM MINOR_NUM FIX)
    string(REGEX MATCH "AI_VERSION_${_part}[ \t]+\"?([0-9]+)" _m "${_ai_version_lines}")
    list(APPEND _ai_version_parts "${CMAKE_MATCH_1}")
  endforeach()
  string(REPLACE ";" "." ArnoldSDK_VERSION "${_ai_version_parts}")
endif()
message(STATUS "Arnold SDK ${ArnoldSDK_VERSION} in ${ARNOLD_LOCATION}")

add_library(Arnold::ai UNKNOWN IMPORTED)
set_target_properties(Arnold::ai PROPERTIES
  IMPORTED_LOCATION "${ArnoldSDK_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${ARNOLD_LOCATION}/include")
set(ArnoldSDK_FOUND TRUE)
