# Install rules of libAmbrix, evaluated after every subdirectory so that the
# tools' targets exist when they are built.
#
# Components, one Debian package each (debian/rules installs each component
# into its package, so whatever is installed with a component below lands in
# that package without a file list of its own):
#   runtime  libambrix1     the shared library (libAmbrix.so.1 and its real file)
#   dev      libambrix-dev  headers, the libAmbrix.so link, the Slice contract,
#                           pkg-config and CMake package files, the API reference
#   tools    ambrix-tools   ambrix and its manual page
#   server   ambrix-server  ambrix-server (sbin, a daemon), its manual page,
#                           sample configurations and directory
# Programs for the administrator (the service, its admin command) go to sbin
# with a manual page in section 8.
include(CMakePackageConfigHelpers)

set(AMBRIX_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/Ambrix")
set(AMBRIX_SLICE_DIR "${CMAKE_INSTALL_DATADIR}/ambrix/slice")
set(AMBRIX_EXAMPLES_DIR "${CMAKE_INSTALL_DATADIR}/ambrix/examples")
set(AMBRIX_INCLUDE_DIR "${CMAKE_INSTALL_INCLUDEDIR}/ambrix")

# ---- library -------------------------------------------------------------
install(TARGETS Ambrix EXPORT AmbrixTargets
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
  configure_file(\"${PROJECT_SOURCE_DIR}/cmake/ambrix.pc.in\"
                 \"${PROJECT_BINARY_DIR}/package/ambrix.pc\" @ONLY)
" COMPONENT dev)
install(FILES "${PROJECT_BINARY_DIR}/package/ambrix.pc"
  DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig" COMPONENT dev)

# ---- tools -----------------------------------------------------------------
if(TARGET ambrix)
  install(TARGETS ambrix RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT tools)
  install(FILES "${PROJECT_SOURCE_DIR}/docs/man/ambrix.1"
    DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT tools OPTIONAL)
endif()
if(TARGET ambrix-server)
  install(TARGETS ambrix-server RUNTIME DESTINATION "${CMAKE_INSTALL_SBINDIR}" COMPONENT server)
  install(FILES "${PROJECT_SOURCE_DIR}/docs/man/ambrix-server.8"
    DESTINATION "${CMAKE_INSTALL_MANDIR}/man8" COMPONENT server OPTIONAL)
endif()
if(TARGET ambrix-admin)
  install(TARGETS ambrix-admin RUNTIME DESTINATION "${CMAKE_INSTALL_SBINDIR}" COMPONENT server)
  install(FILES "${PROJECT_SOURCE_DIR}/docs/man/ambrix-admin.8"
    DESTINATION "${CMAKE_INSTALL_MANDIR}/man8" COMPONENT server)
endif()
install(DIRECTORY "${PROJECT_SOURCE_DIR}/examples/"
  DESTINATION "${AMBRIX_EXAMPLES_DIR}" COMPONENT server
  FILES_MATCHING PATTERN "*.properties" PATTERN "*.json")
