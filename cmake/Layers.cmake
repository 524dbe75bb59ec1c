# The driver's code is layered: host < node < streaming < control < plugin,
# one static library each, every one linking the layer below. A layer's
# headers are included as "<folder>/<name>.h" from a folder of the build tree
# that holds only a link to that one source folder, so a library sees its own
# headers and those of what it links, never those of a layer above it.
# Below host lies api/, the contracts the stand-in renderer keeps too (the
# renderer API subset, the joint scene, the Python C API): host/ and standin/
# both build on it, and host/ links the stand-in as it would the SDK's
# library, without its headers (controlnet_standin_renderer).

# controlnet_layer_headers(target folder [PUBLIC|PRIVATE|INTERFACE]): `target` gets
# "<folder>/..." and nothing else of the source tree (PUBLIC by default).
function(controlnet_layer_headers target folder)
  set(scope PUBLIC)
  if(ARGC GREATER 2)
    set(scope ${ARGV2})
  endif()
  set(dir "${PROJECT_BINARY_DIR}/layers/${folder}")
  if(NOT IS_SYMLINK "${dir}/${folder}")
    file(MAKE_DIRECTORY "${dir}")
    file(CREATE_LINK "${PROJECT_SOURCE_DIR}/${folder}" "${dir}/${folder}" SYMBOLIC)
  endif()
  target_include_directories(${target} ${scope} "${dir}")
endfunction()

# controlnet_layer(name folder source... [LINKS lower...]): the static library
# of one layer.
function(controlnet_layer name folder)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "LINKS")
  add_library(${name} STATIC ${arg_UNPARSED_ARGUMENTS})
  controlnet_layer_headers(${name} ${folder})
  set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET hidden
                                           VISIBILITY_INLINES_HIDDEN ON)
  if(arg_LINKS)
    target_link_libraries(${name} PUBLIC ${arg_LINKS})
  endif()
endfunction()

# controlnet_layer_probe(name layer allowed forbidden): an object library left
# out of the build, compiled as `layer`'s own sources are (its include folders
# and definitions) from a file that includes `allowed` and then `forbidden`.
# tests/check_layers.cmake builds each probe and expects the compiler to stop
# at `forbidden` alone: the layer sees its own headers and not that one.
function(controlnet_layer_probe name layer allowed forbidden)
  set(source "${PROJECT_BINARY_DIR}/layer_probes/${name}.cpp")
  file(CONFIGURE OUTPUT "${source}" CONTENT "#include \"${allowed}\"\n#include \"${forbidden}\"\n")
  add_library(${name} OBJECT EXCLUDE_FROM_ALL "${source}")
  target_include_directories(${name} PRIVATE $<TARGET_PROPERTY:${layer},INCLUDE_DIRECTORIES>)
  target_compile_definitions(${name} PRIVATE $<TARGET_PROPERTY:${layer},COMPILE_DEFINITIONS>)
endfunction()
