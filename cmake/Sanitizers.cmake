# CONTROLNET_SANITIZE and CONTROLNET_BUILD_FUZZERS: the flags every
# target is compiled and linked with.
if(CONTROLNET_BUILD_FUZZERS)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "The fuzzers need clang's libFuzzer: configure with "
                        "-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++")
  endif()
  if(NOT CONTROLNET_SANITIZE)
    set(CONTROLNET_SANITIZE address,undefined)
  endif()
  # Coverage feedback from every library, the loaded plug-in included; only
  # the fuzz targets link libFuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(CONTROLNET_SANITIZE)
  set(_sanitize "${CONTROLNET_SANITIZE}")
  # Float-to-integer conversions that overflow are undefined too, but not
  # part of "undefined" in either compiler.
  if(CONTROLNET_SANITIZE MATCHES "undefined")
    include(CheckCXXCompilerFlag)
    set(CMAKE_REQUIRED_LINK_OPTIONS -fsanitize=float-cast-overflow)
    check_cxx_compiler_flag(-fsanitize=float-cast-overflow CONTROLNET_HAVE_FLOAT_CAST_CHECK)
    unset(CMAKE_REQUIRED_LINK_OPTIONS)
    if(CONTROLNET_HAVE_FLOAT_CAST_CHECK)
      string(APPEND _sanitize ",float-cast-overflow")
    endif()
  endif()
  add_compile_options(-fsanitize=${_sanitize} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_sanitize})
endif()

