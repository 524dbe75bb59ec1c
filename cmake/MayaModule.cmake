# `cmake --install BUILD --prefix DIR` lays out a Maya module:
#
#   DIR/controlNet.mod              the module file (Maya 2023, Linux)
#   DIR/plug-ins/controlNet.so      the renderer plug-in (ARNOLD_PLUGIN_PATH)
#   DIR/plug-ins/libopencv_*.so.*   with CONTROLNET_BUNDLE_OPENCV only
#   DIR/scripts/mtoa_callbacks.py   the reference callback module (PYTHONPATH)
#   DIR/scripts/controlnet_callbacks/*.py   the package it enters, with its data
#                                           files (*.json: model_names.json)
#
# The reference module imports only the standard library, numpy, Pillow and
# the renderer's own `arnold` package, all of which the host provides. The
# stand-in's `arnold` (standin/python) is never installed: it would hide the
# renderer's.
option(CONTROLNET_BUNDLE_OPENCV
       "Install the OpenCV libraries the plug-in needs beside it, found through the run path \$ORIGIN"
       OFF)
set(CONTROLNET_MAYA_VERSION 2023 CACHE STRING "Maya version the module file's line is for")

install(TARGETS controlNet LIBRARY DESTINATION plug-ins)

if(CONTROLNET_BUNDLE_OPENCV)
  set_target_properties(controlNet PROPERTIES INSTALL_RPATH "\$ORIGIN")
  # The OpenCV libraries of the plug-in's dependency tree, as the loader would
  # resolve them here, with their soname links. Their own dependencies (TBB,
  # BLAS, ...) are the system's.
  install(CODE [[
    file(GET_RUNTIME_DEPENDENCIES
         MODULES "$<TARGET_FILE:controlNet>"
         RESOLVED_DEPENDENCIES_VAR _controlnet_opencv
         UNRESOLVED_DEPENDENCIES_VAR _controlnet_unresolved
         PRE_INCLUDE_REGEXES "^libopencv_"
         PRE_EXCLUDE_REGEXES ".*")
    if(_controlnet_unresolved)
      message(FATAL_ERROR "Cannot find the OpenCV libraries ${_controlnet_unresolved}")
    endif()
    if(NOT _controlnet_opencv)
      message(FATAL_ERROR "The plug-in links no OpenCV library to bundle")
    endif()
    file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/plug-ins" TYPE SHARED_LIBRARY
         FOLLOW_SYMLINK_CHAIN FILES ${_controlnet_opencv})
  ]])
endif()

configure_file(${PROJECT_SOURCE_DIR}/cmake/controlNet.mod.in
               ${PROJECT_BINARY_DIR}/controlNet.mod @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/controlNet.mod DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/python/mtoa_callbacks.py DESTINATION scripts)
# Sources and data files only: no byte code a test run may have left in the tree.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/controlnet_callbacks DESTINATION scripts
        FILES_MATCHING PATTERN "*.py" PATTERN "*.json")
