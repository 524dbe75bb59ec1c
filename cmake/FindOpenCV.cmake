# Finds the two OpenCV modules the driver uses, core and imgproc, without
# needing the full OpenCV development meta-package (whose CMake package file
# comes only with every module). Honours OpenCV_ROOT.
# Defines the imported targets opencv_core and opencv_imgproc.
find_path(OpenCV_INCLUDE_DIR opencv2/core.hpp PATH_SUFFIXES opencv4)
find_library(OpenCV_CORE_LIBRARY opencv_core)
find_library(OpenCV_IMGPROC_LIBRARY opencv_imgproc)

if(OpenCV_INCLUDE_DIR AND EXISTS "${OpenCV_INCLUDE_DIR}/opencv2/core/version.hpp")
  file(STRINGS "${OpenCV_INCLUDE_DIR}/opencv2/core/version.hpp" _cv_lines
       REGEX "^#define CV_VERSION_(MAJOR|MINOR|REVISION)[ \t]")
  foreach(_part MAJOR MINOR REVISION)
    string(REGEX MATCH "CV_VERSION_${_part}[ \t]+([0-9]+)" _m "${_cv_lines}")
    list(APPEND _cv_version "${CMAKE_MATCH_1}")
  endforeach()
  string(REPLACE ";" "." OpenCV_VERSION "${_cv_version}")
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(OpenCV
  REQUIRED_VARS OpenCV_INCLUDE_DIR OpenCV_CORE_LIBRARY OpenCV_IMGPROC_LIBRARY
  VERSION_VAR OpenCV_VERSION)

if(OpenCV_FOUND AND NOT TARGET opencv_core)
  add_library(opencv_core UNKNOWN IMPORTED)
  set_target_properties(opencv_core PROPERTIES
    IMPORTED_LOCATION "${OpenCV_CORE_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${OpenCV_INCLUDE_DIR}")
  add_library(opencv_imgproc UNKNOWN IMPORTED)
  set_target_properties(opencv_imgproc PROPERTIES
    IMPORTED_LOCATION "${OpenCV_IMGPROC_LIBRARY}"
    INTERFACE_LINK_LIBRARIES opencv_core)
endif()
