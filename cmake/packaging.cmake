# Debian packages, one per install component (cmake/install.cmake):
#
#   ferrowick          launcher: the launcher, its download module, ferrowick(8)
#   libreg-common-dev  dev: header, library, CMake package, pkg-config file
#   libreg-common0     lib: the shared library (BUILD_SHARED_LIBS=ON only)
#
# From a built tree: `cpack --config <build>/CPackConfig.cmake -B <folder>`.
# Run-time dependencies come from dpkg-shlibdeps (package dpkg-dev). Configure
# with -DCMAKE_INSTALL_PREFIX=/usr to get Debian's multiarch library folder;
# the packages install under /usr either way.
set(QV_PACKAGE_MAINTAINER "Quorvane <support@quorvane.net>" CACHE STRING
    "Maintainer field of the Debian packages")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvane)
set(CPACK_PACKAGE_VENDOR Quorvane)
set(CPACK_PACKAGE_CONTACT ${QV_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_LAUNCHER_PACKAGE_NAME ferrowick)
set(CPACK_DEBIAN_LAUNCHER_PACKAGE_SECTION admin)
# Every download is HTTPS checked against the system trust store.
set(CPACK_DEBIAN_LAUNCHER_PACKAGE_RECOMMENDS ca-certificates)
set(CPACK_COMPONENT_LAUNCHER_DESCRIPTION
    "launcher of the Quorvane registration tool
ferrowick keeps a cached copy of the registration tool fwick at
/opt/quorvane/.fwick, fetches the current build over HTTPS when the copy
is missing or more than a day old, and runs it with its own arguments.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libreg-common-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DESCRIPTION
    "Quorvane host set-up library - development files
reg_common holds the host set-up operations that the Quorvane registration
programs share: platform checks, commands and services, adapters,
reachability probes, release metadata, downloads, DNS and firewall rules.
This package has the header, the library, its CMake package
(find_package(reg_common)) and its pkg-config file.")

if(REG_COMMON_STATIC)
  # The static library's own dependencies are linked into each program.
  set(_qv_dev_depends nlohmann-json3-dev "libcurl4-openssl-dev | libcurl-dev" libssl-dev
      libarchive-dev libspdlog-dev libpcre2-dev "pkgconf | pkg-config")
  list(JOIN _qv_dev_depends ", " CPACK_DEBIAN_DEV_PACKAGE_DEPENDS)
  set(CPACK_COMPONENTS_ALL launcher dev)
else()
  set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "nlohmann-json3-dev")
  set(CPACK_DEBIAN_LIB_PACKAGE_NAME libreg-common${REG_COMMON_SOVERSION})
  set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
  # A shlibs file for the programs built against it, and the ldconfig trigger.
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_COMPONENT_LIB_DESCRIPTION
      "Quorvane host set-up library
reg_common holds the host set-up operations that the Quorvane registration
programs share. This package has the shared library.")
  set(CPACK_COMPONENT_DEV_DEPENDS lib)
  set(CPACK_COMPONENTS_ALL launcher lib dev)
endif()

include(CPack)
