# Finds the two OpenCV modules the driver uses, core and imgproc. OpenCV's own
# package configuration is used where it is installed (OpenCV_DIR); Debian
# ships it only with the full development meta-package, so otherwise the
# headers and the two libraries are found directly (OpenCV_ROOT honoured).
# Sets OpenCVModules_FOUND and OpenCVModules_VERSION; defines the targets
# opencv_core and opencv_imgproc when found.
find_package(OpenCV CONFIG QUIET COMPONENTS core imgproc)
if(OpenCV_FOUND AND TARGET opencv_core AND TARGET opencv_imgproc)
  set(OpenCVModules_VERSION "${OpenCV_VERSION}")
  set(OpenCVModules_CONFIG "${OpenCV_CONFIG}")
  include(FindPackageHandleStandardArgs)
  find_package_handle_standard_args(OpenCVModules REQUIRED_VARS OpenCVModules_CONFIG
                                    VERSION_VAR OpenCVModules_VERSION)
  return()
endif()

find_path(OpenCV_INCLUDE_DIR opencv2/core.hpp PATH_SUFFIXES opencv4)
find_library(OpenCV_CORE_LIBRARY opencv_core)
find_library(OpenCV_IMGPROC_LIBRARY opencv_imgproc)

set(OpenCVModules_VERSION "")
if(OpenCV_INCLUDE_DIR AND EXISTS "${OpenCV_INCLUDE_DIR}/opencv2/core/version.hpp")
  file(STRINGS "${OpenCV_INCLUDE_DIR}/opencv2/core/version.hpp" _cv_lines
       REGEX "^#define CV_VERSION_(MAJOR|MINOR|REVISION)[ \t]")
  set(_cv_version "")
  foreach(_part MAJOR MINOR REVISION)
    string(REGEX MATCH "CV_VERSION_${_part}[ \t]+([0-9]+)" _m "${_cv_lines}")
    list(APPEND _cv_version "${CMAKE_MATCH_1}")
  endforeach()
  string(REPLACE ";" "." OpenCVModules_VERSION "${_cv_version}")
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(OpenCVModules
  REQUIRED_VARS OpenCV_INCLUDE_DIR OpenCV_CORE_LIBRARY OpenCV_IMGPROC_LIBRARY
  VERSION_VAR OpenCVModules_VERSION)

if(OpenCVModules_FOUND AND NOT TARGET opencv_core)
  add_library(opencv_core UNKNOWN IMPORTED)
  set_target_properties(opencv_core PROPERTIES
    IMPORTED_LOCATION "${OpenCV_CORE_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${OpenCV_INCLUDE_DIR}")
  add_library(opencv_imgproc UNKNOWN IMPORTED)
  set_target_properties(opencv_imgproc PROPERTIES
    IMPORTED_LOCATION "${OpenCV_IMGPROC_LIBRARY}"
    INTERFACE_LINK_LIBRARIES opencv_core)
endif()
