# SPDX-License-Identifier: MIT
# ZeroC Ice 3.7 from Debian's packages ships neither a CMake package nor a
# pkg-config file, so its libraries and translator are found here by name.
find_program(SLICE2CPP slice2cpp REQUIRED)
find_path(ICE_INCLUDE_DIR Ice/Ice.h REQUIRED)
find_library(ICE_LIBRARY Ice REQUIRED)
find_library(ICESSL_LIBRARY IceSSL)
find_package(Threads REQUIRED)

add_library(Ice::Ice UNKNOWN IMPORTED)
set_target_properties(Ice::Ice PROPERTIES
  IMPORTED_LOCATION "${ICE_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${ICE_INCLUDE_DIR}"
  INTERFACE_LINK_LIBRARIES Threads::Threads)

# slice2cpp_generate(<out-var> <file.ice> [-DNAME...]): runs the translator
# into the build tree of the calling folder and returns the generated source;
# the header lands beside it. Further arguments go to slice2cpp (preprocessor
# definitions that switch on metadata for one mapping).
function(slice2cpp_generate out ice)
  get_filename_component(base "${ice}" NAME_WE)
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/generated")
  file(MAKE_DIRECTORY "${dir}")
  add_custom_command(
    OUTPUT "${dir}/${base}.cpp" "${dir}/${base}.h"
    COMMAND "${SLICE2CPP}" ${ARGN} --output-dir "${dir}" "${ice}"
    DEPENDS "${ice}"
    COMMENT "slice2cpp ${base}.ice ${ARGN}"
    VERBATIM)
  set(${out} "${dir}/${base}.cpp" PARENT_SCOPE)
endfunction()
