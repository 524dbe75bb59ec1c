# The build's choices (each a cache entry, shown by cmake-gui and ccmake)
# and the warning flags every target is built with.
option(CONTROLNET_WERROR "Treat compiler warnings as errors" OFF)
option(CONTROLNET_BUILD_TESTS "Build the test suite (stand-in host only)" ON)
option(CONTROLNET_BUILD_BENCHMARKS "Build the benchmarks (stand-in host only)" ON)
option(CONTROLNET_BUILD_FUZZERS
       "Build the libFuzzer targets (stand-in host, clang; with address,undefined)" OFF)
set(CONTROLNET_SANITIZE "" CACHE STRING
    "Sanitizers for every target, as for -fsanitize= (e.g. address,undefined or thread)")

set(ARNOLD_LOCATION "$ENV{ARNOLD_LOCATION}" CACHE PATH
    "Arnold SDK folder; empty builds against the stand-in renderer")
set(MAYA_LOCATION "$ENV{MAYA_LOCATION}" CACHE PATH
    "Maya devkit folder (include/maya, lib); used with ARNOLD_LOCATION")


add_compile_options(-Wall -Wextra)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # The renderer API returns AtString by value with C linkage, as the SDK
  # does; clang warns about that shape, gcc does not.
  add_compile_options(-Wno-return-type-c-linkage)
endif()
if(CONTROLNET_WERROR)
  add_compile_options(-Werror)
endif()
