# Finds the Maya devkit in MAYA_LOCATION: the headers under include/maya and
# the OpenMaya and Foundation libraries under lib/.
# Sets MayaDevkit_FOUND; defines Maya::OpenMaya (which brings Maya::Foundation
# along) when found. Honours QUIET and REQUIRED; the caller says what to do
# when it is missing.
set(MayaDevkit_INCLUDE_DIR "")
if(MAYA_LOCATION AND EXISTS "${MAYA_LOCATION}/include/maya/MApiNamespace.h")
  set(MayaDevkit_INCLUDE_DIR "${MAYA_LOCATION}/include")
endif()
find_library(MayaDevkit_OpenMaya_LIBRARY NAMES OpenMaya PATHS "${MAYA_LOCATION}/lib"
             NO_DEFAULT_PATH)
find_library(MayaDevkit_Foundation_LIBRARY NAMES Foundation PATHS "${MAYA_LOCATION}/lib"
             NO_DEFAULT_PATH)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(MayaDevkit
  REQUIRED_VARS MayaDevkit_INCLUDE_DIR MayaDevkit_OpenMaya_LIBRARY MayaDevkit_Foundation_LIBRARY)

if(MayaDevkit_FOUND AND NOT TARGET Maya::OpenMaya)
  # What the devkit headers expect of every translation unit that includes them.
  if(WIN32)
    set(_maya_defines NT_PLUGIN REQUIRE_IOSTREAM)
  elseif(APPLE)
    set(_maya_defines OSMac_ MAC_PLUGIN _BOOL REQUIRE_IOSTREAM)
  else()
    set(_maya_defines LINUX _BOOL REQUIRE_IOSTREAM)
  endif()
  add_library(Maya::Foundation UNKNOWN IMPORTED)
  set_target_properties(Maya::Foundation PROPERTIES
    IMPORTED_LOCATION "${MayaDevkit_Foundation_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${MayaDevkit_INCLUDE_DIR}"
    INTERFACE_COMPILE_DEFINITIONS "${_maya_defines}")
  add_library(Maya::OpenMaya UNKNOWN IMPORTED)
  set_target_properties(Maya::OpenMaya PROPERTIES
    IMPORTED_LOCATION "${MayaDevkit_OpenMaya_LIBRARY}"
    INTERFACE_LINK_LIBRARIES Maya::Foundation)
endif()
