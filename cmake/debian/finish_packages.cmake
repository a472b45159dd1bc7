# Run by cpack once it has made the packages (CPACK_POST_BUILD_SCRIPTS), to
# mend what CPack (3.25) makes otherwise than Debian wants; each package so
# mended is built again.
#
# - CPack writes a postinst and a postrm calling ldconfig into every package
#   with a shared object in or below /usr/lib, and has no switch to leave
#   them out. The shared library's package brings the ldconfig trigger
#   instead, and the launcher's module is none of the loader's libraries:
#   the two scripts go, when their text is CPack's.
# - In a -dbgsym package CPack lists the files in md5sums by their staging
#   paths and keeps the programs' execute bits on the debug files, and gives
#   it no /usr/share/doc: the sums are made again, the files made 0644, and
#   /usr/share/doc/<package>-dbgsym links to the package's own folder, as
#   debhelper makes it.
set(ldconfig_postinst "#!/bin/sh\n\nset -e\n\nif [ \"$1\" = \"configure\" ]; then\n\tldconfig\nfi\n")
set(ldconfig_postrm "#!/bin/sh\n\nset -e\n\nif [ \"$1\" = \"remove\" ]; then\n\tldconfig\nfi\n")

function(dpkg_deb)
  execute_process(COMMAND dpkg-deb ${ARGN} OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
endfunction()

# Removes CPack's ldconfig scripts from the unpacked control folder; sets
# changed when there were some.
function(drop_ldconfig_scripts control changed)
  foreach(script IN ITEMS postinst postrm)
    if(EXISTS ${control}/${script})
      file(READ ${control}/${script} text)
      if("${text}" STREQUAL "${ldconfig_${script}}")
        file(REMOVE ${control}/${script})
        set(${changed} TRUE PARENT_SCOPE)
      endif()
    endif()
  endforeach()
endfunction()

function(mend_debug_package tree)
  file(GLOB_RECURSE debug_files RELATIVE ${tree} ${tree}/usr/lib/debug/*)
  list(SORT debug_files)
  set(sums "")
  foreach(file IN LISTS debug_files)
    file(CHMOD ${tree}/${file} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    file(MD5 ${tree}/${file} sum)
    string(APPEND sums "${sum}  ${file}\n")
  endforeach()
  file(WRITE ${tree}/DEBIAN/md5sums "${sums}")
  file(STRINGS ${tree}/DEBIAN/control name REGEX "^Package: ")
  string(REGEX REPLACE "^Package: (.*)-dbgsym$" "\\1" name "${name}")
  file(MAKE_DIRECTORY ${tree}/usr/share/doc)
  file(CREATE_LINK ${name} ${tree}/usr/share/doc/${name}-dbgsym SYMBOLIC)
endfunction()

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  set(tree ${CPACK_TOPLEVEL_DIRECTORY}/finish)
  file(REMOVE_RECURSE ${tree})
  file(MAKE_DIRECTORY ${tree})
  dpkg_deb(-e ${package} ${tree}/DEBIAN)
  set(changed FALSE)
  drop_ldconfig_scripts(${tree}/DEBIAN changed)
  if(package MATCHES "-dbgsym_[^/]*\\.ddeb$")
    set(changed TRUE)
  endif()
  if(changed)
    dpkg_deb(-x ${package} ${tree})
    if(package MATCHES "-dbgsym_[^/]*\\.ddeb$")
      mend_debug_package(${tree})
    endif()
    dpkg_deb(--root-owner-group -Zgzip -b ${tree} ${package})
  endif()
  file(REMOVE_RECURSE ${tree})
endforeach()
