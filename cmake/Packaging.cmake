# Debian packages built with CPack (`cpack -G DEB` in the build directory),
# one per install component:
#   libambrix1     the shared library
#   libambrix-dev  headers, libAmbrix.so, Slice contract, pkg-config, CMake
#   ambrix-tools   ambrix, ambrix-server, manual pages, sample configurations
# Configure with -DCMAKE_INSTALL_PREFIX=/usr so that the library lands in the
# multiarch directory (lib/x86_64-linux-gnu); the packages install under /usr.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME libambrix)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "libAmbrix")
set(CPACK_PACKAGE_CONTACT "libAmbrix maintainers <maintainers@ambrix.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "client library of the identity directory and single sign-on service")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/packages")

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
if(TARGET ambrix OR TARGET ambrix-server)
  list(APPEND CPACK_COMPONENTS_ALL tools)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The tools link libAmbrix.so.1 of this very build: dpkg-shlibdeps finds it here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${PROJECT_BINARY_DIR}/capi")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(ambrix_exact "libambrix1 (= ${PROJECT_VERSION})")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libambrix1)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# shlibs file and the ldconfig trigger for the shared library.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
"client library of the identity directory and single sign-on service
 libAmbrix gives C programs 51 functions to look up users, groups and
 organisations, check passwords, manage single-sign-on tokens and change
 directory entries at the identity service, over ZeroC Ice 3.7. It also holds
 the C++ mapping of the service contract.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libambrix-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${ambrix_exact}, libzeroc-ice-dev")
set(CPACK_DEBIAN_DEV_PACKAGE_SUGGESTS "pkg-config, cmake, zeroc-ice-compilers")
set(CPACK_COMPONENT_DEV_DESCRIPTION
"development files of libAmbrix
 The C header ambrix_im.h, the generated C++ mapping of the service contract
 (IdentityManager.h) and its Slice source, the pkg-config module ambrix and
 the CMake package Ambrix (imported target Ambrix::Ambrix).")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ambrix-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${ambrix_exact}")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
"identity directory command-line tool and reference service
 ambrix calls the identity service through libAmbrix from the command line;
 ambrix-server is a reference implementation of the service over an embedded
 SQLite store. Sample configurations are in /usr/share/ambrix/examples.")

include(CPack)
