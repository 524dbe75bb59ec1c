# `cmake --install BUILD --prefix DIR` lays out a Maya module in DIR, a modules
# folder such as a studio keeps on MAYA_MODULE_PATH (Maya reads the .mod files
# lying directly in each folder of that path, not in folders below them):
#
#   DIR/controlNet.mod                   the module file: one block per Maya
#                                        version of CONTROLNET_MAYA_VERSIONS,
#                                        Linux, its path ./controlNet
#   DIR/controlNet/arnold/controlNet.so  the renderer plug-in (ARNOLD_PLUGIN_PATH)
#   DIR/controlNet/arnold/controlNet.mtd its metadata, read by the renderer with it
#   DIR/controlNet/arnold/libopencv_*    with CONTROLNET_BUNDLE_OPENCV only
#   DIR/controlNet/scripts/...           python/'s modules and packages
#                                        (PYTHONPATH), the reference
#                                        mtoa_callbacks.py among them, with their
#                                        data files (*.json: the model map
#                                        controlnet_callbacks/model_names.json)
#
# The renderer plug-in lies in arnold/, a folder only the module file's
# ARNOLD_PLUGIN_PATH line names: a module's plug-ins/ is on Maya's own plug-in
# path as well, where Maya's Plug-in Manager would list the renderer's library
# as if it were a Maya plug-in.
#
# The reference module imports only the standard library, numpy, Pillow and
# the renderer's own `arnold` package, all of which the host provides. The
# stand-in's `arnold` (standin/python) is never installed: it would hide the
# renderer's.
option(CONTROLNET_BUNDLE_OPENCV
       "Install the OpenCV libraries the plug-in needs beside it, found through the run path \$ORIGIN"
       OFF)
set(CONTROLNET_MAYA_VERSIONS "2022;2023;2024" CACHE STRING
    "Maya versions the module file has a block for (a list, e.g. 2023 or \"2023;2024\")")
# The module's folder, beside its module file; the plug-in's folder within it.
set(CONTROLNET_MODULE_FOLDER controlNet)
set(CONTROLNET_PLUGIN_FOLDER arnold)
set(_controlnet_plugin_destination ${CONTROLNET_MODULE_FOLDER}/${CONTROLNET_PLUGIN_FOLDER})

install(TARGETS controlNet LIBRARY DESTINATION ${_controlnet_plugin_destination})
install(FILES ${CONTROLNET_METADATA_FILE} DESTINATION ${_controlnet_plugin_destination})

if(CONTROLNET_BUNDLE_OPENCV)
  set_target_properties(controlNet PROPERTIES INSTALL_RPATH "\$ORIGIN")
  # The OpenCV libraries of the plug-in's dependency tree, as the loader would
  # resolve them here, with their soname links. Their own dependencies (TBB,
  # BLAS, ...) are the system's.
  install(CODE "set(_controlnet_plugin_folder \"${_controlnet_plugin_destination}\")")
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
    file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${_controlnet_plugin_folder}"
         TYPE SHARED_LIBRARY FOLLOW_SYMLINK_CHAIN FILES ${_controlnet_opencv})
  ]])
endif()

# One block per version, each the template with its version filled in.
set(_controlnet_module_text "")
file(READ ${PROJECT_SOURCE_DIR}/cmake/controlNet.mod.in _controlnet_module_block)
foreach(CONTROLNET_MAYA_VERSION IN LISTS CONTROLNET_MAYA_VERSIONS)
  if(NOT CONTROLNET_MAYA_VERSION MATCHES "^[0-9]+$")
    message(FATAL_ERROR "CONTROLNET_MAYA_VERSIONS: '${CONTROLNET_MAYA_VERSION}' is not a Maya "
                        "version such as 2023")
  endif()
  string(CONFIGURE "${_controlnet_module_block}" _block @ONLY)
  string(APPEND _controlnet_module_text "${_block}")
endforeach()
if(_controlnet_module_text STREQUAL "")
  message(FATAL_ERROR "CONTROLNET_MAYA_VERSIONS is empty: name at least one Maya version")
endif()
file(WRITE ${PROJECT_BINARY_DIR}/controlNet.mod.new "${_controlnet_module_text}")
configure_file(${PROJECT_BINARY_DIR}/controlNet.mod.new ${PROJECT_BINARY_DIR}/controlNet.mod
               COPYONLY)
install(FILES ${PROJECT_BINARY_DIR}/controlNet.mod DESTINATION .)

# Every Python module and package of python/ with its data files (caches left
# out), so that a package the reference module grows into lands beside it.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/ DESTINATION ${CONTROLNET_MODULE_FOLDER}/scripts
        FILES_MATCHING PATTERN "*.py" PATTERN "*.json"
        PATTERN "__pycache__" EXCLUDE)
