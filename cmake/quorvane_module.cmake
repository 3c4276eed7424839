# One library per source folder: every .cpp in it is compiled in, so adding a file needs no edit
# of a CMake list. A folder whose subfolders are libraries of their own is taken FLAT (its own
# files only).
function(quorvane_warnings target)
  # -Wshadow=local is GCC's; clang builds (the fuzz folder) go without it. Clang in C++23 mode
  # flags libstdc++ 12's own use of std::get_temporary_buffer (in std::stable_sort) as
  # deprecated; GCC builds still report deprecations.
  target_compile_options(${target} PRIVATE -Wall -Wextra $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local>
    $<$<CXX_COMPILER_ID:Clang>:-Wno-deprecated-declarations>
    -Wnon-virtual-dtor -Wno-missing-field-initializers)
  if(QUORVANE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

function(quorvane_library name folder)
  cmake_parse_arguments(LIB "FLAT" "" "" ${ARGN})
  if(LIB_FLAT)
    file(GLOB sources CONFIGURE_DEPENDS ${folder}/*.cpp)
  else()
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${folder}/*.cpp)
  endif()
  list(FILTER sources EXCLUDE REGEX ".*/main\\.cpp$")
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
    quorvane_warnings(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/src
      ${CMAKE_BINARY_DIR}/generated)
  endif()
endfunction()

function(quorvane_link name visibility)
  get_target_property(type ${name} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_link_libraries(${name} INTERFACE ${ARGN})
  else()
    target_link_libraries(${name} ${visibility} ${ARGN})
  endif()
endfunction()
