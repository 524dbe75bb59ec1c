# Finds the Maya devkit in MAYA_LOCATION: the headers under include/maya and
# the OpenMaya and Foundation libraries under lib/.
# Defines Maya::OpenMaya (which brings Maya::Foundation along).
if(NOT MAYA_LOCATION OR NOT EXISTS "${MAYA_LOCATION}/include/maya/MApiNamespace.h")
  message(FATAL_ERROR
    "MAYA_LOCATION is '${MAYA_LOCATION}', which holds no Maya devkit "
    "(no include/maya/MApiNamespace.h). Point it at the devkit folder (with "
    "include/maya and lib), or leave it empty to build against the stand-in scene.")
endif()

find_library(MayaDevkit_OpenMaya_LIBRARY NAMES OpenMaya PATHS "${MAYA_LOCATION}/lib"
             NO_DEFAULT_PATH)
find_library(MayaDevkit_Foundation_LIBRARY NAMES Foundation PATHS "${MAYA_LOCATION}/lib"
             NO_DEFAULT_PATH)
if(NOT MayaDevkit_OpenMaya_LIBRARY OR NOT MayaDevkit_Foundation_LIBRARY)
  message(FATAL_ERROR
    "The Maya devkit in ${MAYA_LOCATION} lacks the OpenMaya or Foundation library "
    "under lib/ (found: '${MayaDevkit_OpenMaya_LIBRARY}', '${MayaDevkit_Foundation_LIBRARY}').")
endif()
message(STATUS "Maya devkit in ${MAYA_LOCATION}")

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
  INTERFACE_INCLUDE_DIRECTORIES "${MAYA_LOCATION}/include"
  INTERFACE_COMPILE_DEFINITIONS "${_maya_defines}")
add_library(Maya::OpenMaya UNKNOWN IMPORTED)
set_target_properties(Maya::OpenMaya PROPERTIES
  IMPORTED_LOCATION "${MayaDevkit_OpenMaya_LIBRARY}"
  INTERFACE_LINK_LIBRARIES Maya::Foundation)
set(MayaDevkit_FOUND TRUE)
