# Python. The plug-in runs in the host's interpreter and needs only its
# headers (Maya 2023 ships 3.9): CONTROLNET_PYTHON_INCLUDE_DIR names them, or
# FindPython finds them (Python3_ROOT_DIR, Python3_EXECUTABLE). Only the
# stand-in, the tests and the benchmarks embed an interpreter and link it.
set(CONTROLNET_PYTHON_INCLUDE_DIR "" CACHE PATH
    "Folder(s) with the host Python's Python.h, for a build against the renderer SDK (empty: FindPython's)")
if(NOT Python3_EXECUTABLE AND NOT Python3_ROOT_DIR AND NOT DEFINED ENV{Python3_ROOT_DIR}
   AND EXISTS /usr/bin/python3)
  # Nothing chosen: Debian's interpreter, the one whose packages apt installs.
  set(Python3_EXECUTABLE /usr/bin/python3)
endif()
if(CONTROLNET_STANDIN)
  if(CONTROLNET_PYTHON_INCLUDE_DIR)
    message(FATAL_ERROR
      "CONTROLNET_PYTHON_INCLUDE_DIR is for builds against the renderer SDK. The stand-in "
      "runs the plug-in in the interpreter it embeds; choose that one with Python3_ROOT_DIR "
      "or Python3_EXECUTABLE.")
  endif()
  find_package(Python3 3.9 REQUIRED COMPONENTS Interpreter Development.Module Development.Embed)
  set(CONTROLNET_PYTHON_HEADERS ${Python3_INCLUDE_DIRS})
elseif(CONTROLNET_PYTHON_INCLUDE_DIR)
  set(CONTROLNET_PYTHON_HEADERS ${CONTROLNET_PYTHON_INCLUDE_DIR})
else()
  # The interpreter only tells where its headers are (CMake's FindPython does
  # not find Development.Module alone on Debian).
  find_package(Python3 3.9 REQUIRED COMPONENTS Interpreter Development.Module)
  set(CONTROLNET_PYTHON_HEADERS ${Python3_INCLUDE_DIRS})
endif()
find_path(CONTROLNET_PYTHON_H Python.h PATHS ${CONTROLNET_PYTHON_HEADERS} NO_DEFAULT_PATH
          NO_CACHE)
if(NOT CONTROLNET_PYTHON_H)
  message(FATAL_ERROR "No Python.h in '${CONTROLNET_PYTHON_HEADERS}'.")
endif()
file(STRINGS "${CONTROLNET_PYTHON_H}/patchlevel.h" _py_version REGEX "^#define PY_VERSION[ \t]")
string(REGEX MATCH "\"([0-9]+\\.[0-9]+)" _py_version "${_py_version}")
message(STATUS "The plug-in compiles against the headers of Python ${CMAKE_MATCH_1} in "
               "${CONTROLNET_PYTHON_H}")
if(CMAKE_MATCH_1 VERSION_LESS 3.9)
  message(FATAL_ERROR "The plug-in needs the headers of Python 3.9 or later.")
endif()
add_library(controlnet_python_headers INTERFACE)
target_include_directories(controlnet_python_headers INTERFACE ${CONTROLNET_PYTHON_HEADERS})

# build/python3: the interpreter found here (numpy and Pillow, as the callback
# package needs them), for the commands that run the package outside a render
# (assemble, submit) and the farm's assemble job, whatever `python3` comes first
# on a PATH. A script rather than a link, so that a virtual environment's
# interpreter still finds its environment.
if(Python3_EXECUTABLE)
  string(REPLACE "'" "'\\''" _quoted "${Python3_EXECUTABLE}")
  file(CONFIGURE OUTPUT "${PROJECT_BINARY_DIR}/python3.in" CONTENT
       "#!/bin/sh\n# The Python this build found (CMake's Python3_EXECUTABLE).\nexec '${_quoted}' \"$@\"\n"
       @ONLY)
  file(COPY_FILE "${PROJECT_BINARY_DIR}/python3.in" "${PROJECT_BINARY_DIR}/python3" ONLY_IF_DIFFERENT)
  file(CHMOD "${PROJECT_BINARY_DIR}/python3" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
       GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endif()
