# The plug-in must export exactly one dynamic symbol, NodeLoader, and need no Python symbol.
find_program(NM nm REQUIRED)
execute_process(COMMAND ${NM} -D --defined-only --extern-only --format=posix ${PLUGIN}
                OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${PLUGIN}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${out}")
set(names "")
foreach(line IN LISTS lines)
  string(REGEX MATCH "^[^ ]+" name "${line}")
  list(APPEND names "${name}")
endforeach()
if(NOT names STREQUAL "NodeLoader")
  message(FATAL_ERROR "${PLUGIN} exports [${names}], expected only NodeLoader")
endif()
message(STATUS "exports: ${names}")

# And it must name no Python symbol: it reaches Python through a table looked
# up at run time, so that a host without Python can load it.
execute_process(COMMAND ${NM} -D --undefined-only --format=posix ${PLUGIN}
                OUTPUT_VARIABLE undefined RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${PLUGIN}")
endif()
string(REGEX MATCHALL "(^|\n)_?Py[A-Za-z_]*" python_names "${undefined}")
if(python_names)
  string(REPLACE "\n" " " python_names "${python_names}")
  message(FATAL_ERROR "${PLUGIN} needs Python symbols from the process:${python_names}")
endif()
