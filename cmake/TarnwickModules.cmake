# Helpers for declaring native modules and embedding page scripts.

function(tarnwick_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter)
  endif()
endfunction()

# tarnwick_embed_js(<target> <js files...>)
# Turns each .js file into a string constant `tarnwick::js::<stem>` (non-identifier characters become "_")
# in a generated translation unit, and makes `#include "<target>_js.hpp"` available to the target.
function(tarnwick_embed_js target)
  set(gen_dir "${CMAKE_CURRENT_BINARY_DIR}/embedded/${target}")
  set(header "${gen_dir}/${target}_js.hpp")
  set(source "${gen_dir}/${target}_js.cpp")
  set(abs_files "")
  foreach(f IN LISTS ARGN)
    get_filename_component(abs "${f}" ABSOLUTE)
    list(APPEND abs_files "${abs}")
  endforeach()
  string(REPLACE ";" "|" packed "${abs_files}")
  add_custom_command(
    OUTPUT "${header}" "${source}"
    COMMAND "${CMAKE_COMMAND}" "-DFILES=${packed}" "-DHEADER=${header}" "-DSOURCE=${source}"
            -P "${PROJECT_SOURCE_DIR}/cmake/embed_js.cmake"
    DEPENDS ${abs_files} "${PROJECT_SOURCE_DIR}/cmake/embed_js.cmake"
    COMMENT "Embedding page scripts for ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE "${source}" "${header}")
  target_include_directories(${target} PRIVATE "${gen_dir}")
  # The generated file holds only char arrays: the pybind11 header would cost it seconds for nothing.
  set_source_files_properties("${source}" PROPERTIES SKIP_PRECOMPILE_HEADERS ON SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# tarnwick_shared_library(<target> <sources...> [LIBS <other shared libraries...>])
# Code that several modules share (a family of search clients, the chat clients), compiled once into a static,
# position-independent library that each of those modules links, instead of once per module.
function(tarnwick_shared_library target)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  add_library(${target} STATIC ${ARG_UNPARSED_ARGUMENTS})
  target_link_libraries(${target} PUBLIC tarnwick_core ${ARG_LIBS})
  target_precompile_headers(${target} REUSE_FROM tarnwick_core)
  tarnwick_warnings(${target})
endfunction()

# tarnwick_module(<dotted.name> <sources...> [LIBS <shared libraries...>] [JS <page scripts...>])
# Builds one extension module and installs it where its dotted name says.
function(tarnwick_module dotted)
  cmake_parse_arguments(ARG "" "" "LIBS;JS" ${ARGN})
  string(REPLACE "." ";" parts "${dotted}")
  list(GET parts -1 leaf)
  list(REMOVE_AT parts -1)
  string(REPLACE ";" "/" dest "${parts}")
  string(REPLACE "." "_" target "${dotted}")

  pybind11_add_module(${target} MODULE NO_EXTRAS ${ARG_UNPARSED_ARGUMENTS})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME "${leaf}")
  target_compile_definitions(${target} PRIVATE TARNWICK_MODULE_NAME=${leaf})
  target_link_libraries(${target} PRIVATE tarnwick_core ${ARG_LIBS})
  target_precompile_headers(${target} REUSE_FROM tarnwick_core)
  # A module split over several files compiles as one unit: the pybind11 cost is paid once per module.
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  tarnwick_warnings(${target})
  if(ARG_JS)
    tarnwick_embed_js(${target} ${ARG_JS})
  endif()
  if(NOT MSVC AND CMAKE_BUILD_TYPE STREQUAL "Release")
    target_link_options(${target} PRIVATE -s)
  endif()
  install(TARGETS ${target} LIBRARY DESTINATION "${dest}")
endfunction()
