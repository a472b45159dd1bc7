# Debian packages, one per install component (cmake/install.cmake):
#
#   ferrowick          launcher: the launcher, its download module, ferrowick(8)
#   ferrowick-publish  publish: ferrowick-publish and its manual page, for the
#                      machine that keeps the channel key (it runs minisign);
#                      hosts need neither
#   libreg-common-dev  dev: header, library, CMake package, pkg-config file
#   libreg-common0     lib: the shared library (BUILD_SHARED_LIBS=ON only)
#   <package>-dbgsym   the debug information of a package's programs and
#                      shared libraries (.ddeb), taken out of them by cpack
#
# Each package also has /usr/share/doc/<package>/copyright and
# changelog.Debian.gz (cmake/debian/). From a built tree:
# `cpack --config <build>/CPackConfig.cmake -B <folder>`. Run-time
# dependencies come from dpkg-shlibdeps (package dpkg-dev). The packages
# install under /usr; the library folder is the multiarch one whatever the
# configured prefix (CMakeLists.txt), so any built tree makes them.

# A build folder configured before the multiarch folder became the default
# keeps the old library folder in its cache.
if(CMAKE_LIBRARY_ARCHITECTURE AND EXISTS /etc/debian_version
   AND NOT CMAKE_INSTALL_LIBDIR STREQUAL "lib/${CMAKE_LIBRARY_ARCHITECTURE}")
  message(WARNING "CMAKE_INSTALL_LIBDIR is ${CMAKE_INSTALL_LIBDIR}: the Debian packages want "
                  "lib/${CMAKE_LIBRARY_ARCHITECTURE} (cmake -U CMAKE_INSTALL_LIBDIR to take it)")
endif()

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
# Every package comes from one source, the one cmake/debian/changelog names.
set(CPACK_DEBIAN_PACKAGE_SOURCE quorvane)
# The programs and the shared library are packaged stripped; their debug
# information (Release builds have -g, CMakeLists.txt) goes to -dbgsym.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)

set(CPACK_DEBIAN_LAUNCHER_PACKAGE_NAME ferrowick)
set(CPACK_DEBIAN_LAUNCHER_PACKAGE_SECTION admin)
# Every download is HTTPS checked against the system trust store.
set(CPACK_DEBIAN_LAUNCHER_PACKAGE_RECOMMENDS ca-certificates)
set(CPACK_COMPONENT_LAUNCHER_DESCRIPTION
    "launcher of the Quorvane registration tool
ferrowick keeps a cached copy of the registration tool fwick at
/opt/quorvane/.fwick, fetches the current build over HTTPS when the copy
is missing or more than a day old, and runs it with its own arguments.")

# A package of its own: it runs where the online channel key is kept, not
# on hosts, and needs Debian's minisign, which hosts do not.
set(CPACK_DEBIAN_PUBLISH_PACKAGE_NAME ferrowick-publish)
set(CPACK_DEBIAN_PUBLISH_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PUBLISH_PACKAGE_DEPENDS minisign)
set(CPACK_COMPONENT_PUBLISH_DESCRIPTION
    "publisher of the release records of the Quorvane registration tool
ferrowick-publish writes and signs fwick.release, the short-lived record of
the current fwick build that ferrowick launchers built with channel keys
check, so that hosts tell a current copy from one a stale mirror holds back.
It checks the build's signature by the release key and signs the record
with minisign and the online channel key.")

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
  set(CPACK_COMPONENTS_ALL launcher publish dev)
else()
  set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "nlohmann-json3-dev")
  set(CPACK_DEBIAN_LIB_PACKAGE_NAME libreg-common${REG_COMMON_SOVERSION})
  set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
  # A shlibs file for the programs built against it. CPack has no switch per
  # package: the launcher's module has no SONAME, so it gets no entry.
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  # The loader's cache is brought up to date by the ldconfig trigger, which
  # Debian wants instead of maintainer scripts calling ldconfig (CPack's are
  # taken out: cmake/debian/finish_packages.cmake).
  file(WRITE ${PROJECT_BINARY_DIR}/debian/triggers "activate-noawait ldconfig\n")
  set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian/triggers)
  set(CPACK_COMPONENT_LIB_DESCRIPTION
      "Quorvane host set-up library
reg_common holds the host set-up operations that the Quorvane registration
programs share. This package has the shared library.")
  set(CPACK_COMPONENT_DEV_DEPENDS lib)
  set(CPACK_COMPONENTS_ALL launcher publish lib dev)
endif()

# The folder of the launcher's cached copy, root's and mode 0755, which the
# launcher never makes itself: installed, the package is ready for its first
# start. The packages alone have it; a plain `cmake --install` leaves it out.
install(DIRECTORY DESTINATION /opt/quorvane COMPONENT launcher EXCLUDE_FROM_ALL
  DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                        WORLD_READ WORLD_EXECUTE)

# Every package's /usr/share/doc/<package>/: the copyright file and the
# Debian changelog, compressed with gzip -9n as Debian wants it; and its
# lintian overrides, each with its reason: those of every package
# (lintian-overrides) and a component's own (lintian-overrides.<component>).
# They belong to the packages alone: a plain `cmake --install` leaves them
# out.
set(_qv_debian ${PROJECT_SOURCE_DIR}/cmake/debian)
set(_qv_package_version ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})
file(STRINGS ${_qv_debian}/changelog _qv_changelog_top LIMIT_COUNT 1)
string(FIND "${_qv_changelog_top}" "${CPACK_DEBIAN_PACKAGE_SOURCE} (${_qv_package_version}) "
       _qv_at)
if(NOT _qv_at EQUAL 0)
  message(FATAL_ERROR "cmake/debian/changelog: the first entry is not for "
                      "${_qv_package_version}, the packages' version")
endif()
configure_file(${_qv_debian}/changelog ${PROJECT_BINARY_DIR}/debian/changelog.Debian COPYONLY)
execute_process(COMMAND gzip -9nkf ${PROJECT_BINARY_DIR}/debian/changelog.Debian
                COMMAND_ERROR_IS_FATAL ANY)
foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER ${component} _qv_upper)
  set(_qv_name ${CPACK_DEBIAN_${_qv_upper}_PACKAGE_NAME})
  install(FILES ${_qv_debian}/copyright ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz
    DESTINATION share/doc/${_qv_name} COMPONENT ${component} EXCLUDE_FROM_ALL)
  set(_qv_overrides ${PROJECT_BINARY_DIR}/debian/lintian-overrides/${_qv_name})
  set(_qv_text "")
  foreach(part IN ITEMS lintian-overrides lintian-overrides.${component})
    if(EXISTS ${_qv_debian}/${part})
      file(READ ${_qv_debian}/${part} _qv_part)
      string(APPEND _qv_text "${_qv_part}")
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_qv_debian}/${part})
    endif()
  endforeach()
  file(CONFIGURE OUTPUT ${_qv_overrides} CONTENT "${_qv_text}" @ONLY)
  install(FILES ${_qv_overrides}
    DESTINATION share/lintian/overrides COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

# cpack strips programs and shared libraries, not static ones: the staging
# folders' static libraries lose their debug information before packing.
# Then what CPack makes otherwise than Debian wants is mended in the
# packages (cmake/debian/finish_packages.cmake).
set(CPACK_QV_STRIP ${CMAKE_STRIP})
set(CPACK_PRE_BUILD_SCRIPTS ${_qv_debian}/strip_static.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${_qv_debian}/finish_packages.cmake)

include(CPack)
