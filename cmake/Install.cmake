# SPDX-License-Identifier: MIT
# Install rules of libAmbrix, evaluated after every subdirectory so that the
# tools' targets exist when they are built.
#
# Components, one Debian package each (debian/rules installs each component
# into its package, so whatever is installed with a component below lands in
# that package without a file list of its own):
#   runtime  libambrix1     the shared library (libAmbrix.so.1 and its real file)
#   dev      libambrix-dev  headers, the libAmbrix.so link, the Slice contract,
#                           pkg-config and CMake package files, the API reference
#   tools    ambrix-tools   ambrix, its manual page and its bash completion
#   server   ambrix-server  ambrix-server (sbin, a daemon) and ambrix-admin,
#                           their manual pages, sample configurations and
#                           directory
# Programs for the administrator (the service, its admin command) go to sbin
# with a manual page in section 8.
include(CMakePackageConfigHelpers)

set(AMBRIX_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/Ambrix")
set(AMBRIX_SLICE_DIR "${CMAKE_INSTALL_DATADIR}/ambrix/slice")
set(AMBRIX_EXAMPLES_DIR "${CMAKE_INSTALL_DATADIR}/ambrix/examples")
set(AMBRIX_INCLUDE_DIR "${CMAKE_INSTALL_INCLUDEDIR}/ambrix")

# ---- library -------------------------------------------------------------
install(TARGETS Ambrix AmbrixContract EXPORT AmbrixTargets
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
    COMPONENT runtime
    NAMELINK_COMPONENT dev)

# The C header, and the contract's generated mapping for C++ programs that
# use the contract's classes directly (both in include/ambrix/).
install(FILES
    "${PROJECT_SOURCE_DIR}/capi/ambrix_im.h"
    "${PROJECT_BINARY_DIR}/contract/generated/IdentityManager.h"
  DESTINATION "${AMBRIX_INCLUDE_DIR}" COMPONENT dev)
install(FILES "${PROJECT_SOURCE_DIR}/contract/IdentityManager.ice"
  DESTINATION "${AMBRIX_SLICE_DIR}" COMPONENT dev)
install(FILES "${PROJECT_SOURCE_DIR}/docs/api.md"
  DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/libambrix-dev" COMPONENT dev OPTIONAL)

# ---- CMake package: find_package(Ambrix) gives Ambrix::Ambrix -------------
install(EXPORT AmbrixTargets
  NAMESPACE Ambrix::
  FILE AmbrixTargets.cmake
  DESTINATION "${AMBRIX_CMAKE_DIR}" COMPONENT dev)
configure_package_config_file(
  "${PROJECT_SOURCE_DIR}/cmake/AmbrixConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/package/AmbrixConfig.cmake"
  INSTALL_DESTINATION "${AMBRIX_CMAKE_DIR}"
  PATH_VARS AMBRIX_SLICE_DIR AMBRIX_INCLUDE_DIR)
write_basic_package_version_file(
  "${PROJECT_BINARY_DIR}/package/AmbrixConfigVersion.cmake"
  VERSION "${PROJECT_VERSION}"
  COMPATIBILITY SameMajorVersion)
install(FILES
    "${PROJECT_BINARY_DIR}/package/AmbrixConfig.cmake"
    "${PROJECT_BINARY_DIR}/package/AmbrixConfigVersion.cmake"
  DESTINATION "${AMBRIX_CMAKE_DIR}" COMPONENT dev)

# ---- pkg-config ------------------------------------------------------------
# Written at install time, so that the prefix is the one installed into
# (`cmake --install --prefix`, or /usr when CPack stages the package).
install(CODE "
  get_filename_component(AMBRIX_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\" ABSOLUTE)
  set(CMAKE_INSTALL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(CMAKE_INSTALL_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(CMAKE_INSTALL_DATADIR \"${CMAKE_INSTALL_DATADIR}\")
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  foreach(module ambrix ambrix-contract)
    configure_file(\"${PROJECT_SOURCE_DIR}/cmake/\${module}.pc.in\"
                   \"${PROJECT_BINARY_DIR}/package/\${module}.pc\" @ONLY)
  endforeach()
" COMPONENT dev)
install(FILES "${PROJECT_BINARY_DIR}/package/ambrix.pc" "${PROJECT_BINARY_DIR}/package/ambrix-contract.pc"
  DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig" COMPONENT dev)

# ---- programs --------------------------------------------------------------
# Each with its manual page, written from its --help (cmake/ManPages.cmake).
include("${PROJECT_SOURCE_DIR}/cmake/ManPages.cmake")
if(TARGET ambrix)
  install(TARGETS ambrix RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT tools)
  ambrix_man_page(ambrix 1 tools)
  install(FILES "${PROJECT_SOURCE_DIR}/tools/completion/ambrix"
    DESTINATION "${CMAKE_INSTALL_DATADIR}/bash-completion/completions" COMPONENT tools)
endif()
if(TARGET ambrix-server)
  install(TARGETS ambrix-server RUNTIME DESTINATION "${CMAKE_INSTALL_SBINDIR}" COMPONENT server)
  ambrix_man_page(ambrix-server 8 server)
endif()
# The directory's administration works on the service's store and
# configuration: it goes with the service.
if(TARGET ambrix-admin)
  install(TARGETS ambrix-admin RUNTIME DESTINATION "${CMAKE_INSTALL_SBINDIR}" COMPONENT server)
  ambrix_man_page(ambrix-admin 8 server)
endif()
install(DIRECTORY "${PROJECT_SOURCE_DIR}/examples/"
  DESTINATION "${AMBRIX_EXAMPLES_DIR}" COMPONENT server
  FILES_MATCHING PATTERN "*.properties" PATTERN "*.json" PATTERN "*.nft" PATTERN "*.xml")
