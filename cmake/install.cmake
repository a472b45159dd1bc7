# What `cmake --install` lays down, by the GNU install directories (LIBDIR
# is Debian's multiarch folder, lib/x86_64-linux-gnu on amd64: see
# CMakeLists.txt), and the component each file belongs to; the Debian
# packages (debian/*.install) take the same files, and add their own in
# share/doc:
#
#   sbin/ferrowick                         launcher
#   sbin/ferrowickctl                      launcher  the operator's command
#   LIBDIR/ferrowick/ferrowick-fetch.so    launcher  download module, opened by
#                                                    its path from ferrowick's
#   share/man/man8/ferrowick.8.gz          launcher
#   bin/ferrowick-publish                  publish   run where the channel key
#   share/man/man1/ferrowick-publish.1.gz  publish   is kept, not on hosts
#   LIBDIR/libreg_common.a                 dev       (static, the default)
#   LIBDIR/libreg_common.so.N[.x.y]        lib       (BUILD_SHARED_LIBS=ON)
#   LIBDIR/libreg_common.so                dev       (BUILD_SHARED_LIBS=ON)
#   include/reg_common.hpp                 dev
#   LIBDIR/cmake/reg_common/               dev       find_package(reg_common)
#   LIBDIR/pkgconfig/reg_common.pc         dev
include(CMakePackageConfigHelpers)

# Installs a file written from a template at install time, when the prefix
# is known (`cmake --install --prefix`, debhelper's DESTDIR install), so
# that the paths in it are those of the installed files. The template sees
# @QV_PREFIX@, @QV_LIBDIR@ and @QV_INCLUDEDIR@ (absolute), @QV_PC_LIBDIR@
# and @QV_PC_INCLUDEDIR@ (the same under ${prefix} for pkg-config), and each
# variable named after VARIABLES with its value now. GZIP installs it
# compressed as NAME.gz. The file is written in a staging folder of that
# prefix's own and removed once installed, so that the build tree keeps no
# page or package file naming another install's paths.
function(qv_install_from_template template name destination component)
  cmake_parse_arguments(arg "GZIP" "" "VARIABLES" ${ARGN})
  set(code "")
  foreach(var IN LISTS arg_VARIABLES ITEMS CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR)
    string(APPEND code "set(${var} [==[${${var}}]==])\n")
  endforeach()
  string(APPEND code [[
    set(QV_PREFIX "${CMAKE_INSTALL_PREFIX}")
    foreach(dir LIBDIR INCLUDEDIR)
      set(value "${CMAKE_INSTALL_${dir}}")
      if(IS_ABSOLUTE "${value}")
        set(QV_${dir} "${value}")
        set(QV_PC_${dir} "${value}")
      else()
        set(QV_${dir} "${QV_PREFIX}/${value}")
        set(QV_PC_${dir} "\${prefix}/${value}")
      endif()
    endforeach()
    string(MD5 qv_staging "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  ]])
  set(staging "${PROJECT_BINARY_DIR}/install-time/\${qv_staging}")
  set(staged "${staging}/${name}")
  string(APPEND code "configure_file([==[${template}]==] \"${staged}\" @ONLY)\n")
  if(arg_GZIP)
    string(APPEND code "execute_process(COMMAND gzip -9 -n -f \"${staged}\"
                                        COMMAND_ERROR_IS_FATAL ANY)\n")
    set(staged ${staged}.gz)
  endif()
  if(IS_ABSOLUTE "${destination}")
    set(folder "${destination}")
  else()
    set(folder "\${CMAKE_INSTALL_PREFIX}/${destination}")
  endif()
  string(APPEND code "file(INSTALL DESTINATION \"${folder}\" TYPE FILE FILES \"${staged}\")\n")
  string(APPEND code "file(REMOVE_RECURSE \"${staging}\")\n")
  install(CODE "${code}" COMPONENT ${component})
endfunction()

# Raise with every change that breaks the shared library's binary interface.
set(REG_COMMON_SOVERSION 0)
set_target_properties(reg_common PROPERTIES
  VERSION ${PROJECT_VERSION}
  SOVERSION ${REG_COMMON_SOVERSION})
get_target_property(_qv_reg_common_type reg_common TYPE)
if(_qv_reg_common_type STREQUAL "STATIC_LIBRARY")
  set(REG_COMMON_STATIC TRUE)
else()
  set(REG_COMMON_STATIC FALSE)
endif()

# ---- The launcher ----------------------------------------------------------

install(TARGETS ferrowick ferrowickctl
  RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT launcher)
install(TARGETS ferrowick-fetch
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/ferrowick COMPONENT launcher)

# The manual page names the artifact repository and the module's folder,
# and is dated the day the build is configured (SOURCE_DATE_EPOCH's, when
# set, for a reproducible build).
string(TIMESTAMP QV_MANUAL_DATE "%Y-%m-%d" UTC)
qv_install_from_template(${PROJECT_SOURCE_DIR}/docs/ferrowick.8.in ferrowick.8
  ${CMAKE_INSTALL_MANDIR}/man8 launcher GZIP
  VARIABLES PROJECT_VERSION QV_ARTIFACT_BASE_URL QV_MANUAL_DATE)
# The page as the configured prefix installs it, in the build tree for
# reading before an install: `man -l <build>/man/ferrowick.8`.
function(qv_built_manual_page)
  set(QV_LIBDIR ${CMAKE_INSTALL_FULL_LIBDIR})
  configure_file(${PROJECT_SOURCE_DIR}/docs/ferrowick.8.in ${PROJECT_BINARY_DIR}/man/ferrowick.8
                 @ONLY)
endfunction()
qv_built_manual_page()

# ---- The publisher of release records ---------------------------------------

install(TARGETS ferrowick-publish
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT publish)
qv_install_from_template(${PROJECT_SOURCE_DIR}/docs/ferrowick-publish.1.in ferrowick-publish.1
  ${CMAKE_INSTALL_MANDIR}/man1 publish GZIP
  VARIABLES PROJECT_VERSION QV_MANUAL_DATE)

# ---- The library -----------------------------------------------------------

# The library and its header: install(TARGETS) in reg_common/CMakeLists.txt.
set(_qv_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/reg_common)
install(EXPORT reg_commonTargets
  NAMESPACE reg_common::
  DESTINATION ${_qv_cmake_dir}
  COMPONENT dev)
configure_package_config_file(cmake/reg_commonConfig.cmake.in
  ${PROJECT_BINARY_DIR}/cmake/reg_commonConfig.cmake
  INSTALL_DESTINATION ${_qv_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/cmake/reg_commonConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/cmake/reg_commonConfig.cmake
              ${PROJECT_BINARY_DIR}/cmake/reg_commonConfigVersion.cmake
  DESTINATION ${_qv_cmake_dir} COMPONENT dev)

# A static library brings its own dependencies. They stand in Requires, not
# Requires.private: that only counts with `pkg-config --static`, which also
# asks for the static link flags of libcurl's own private libraries (nghttp2,
# ssh2, ldap...), whose development files a Debian host does not have.
set(QV_PC_REQUIRES nlohmann_json)
if(REG_COMMON_STATIC)
  string(APPEND QV_PC_REQUIRES ", libcurl, libssl, libcrypto, libarchive, spdlog, libpcre2-8")
endif()
qv_install_from_template(${PROJECT_SOURCE_DIR}/cmake/reg_common.pc.in reg_common.pc
  ${CMAKE_INSTALL_LIBDIR}/pkgconfig dev
  VARIABLES PROJECT_VERSION QV_PC_REQUIRES)
