# Run by cpack on its staging folders before it packs them
# (CPACK_PRE_BUILD_SCRIPTS). cpack moves the debug information of programs
# and shared libraries into the -dbgsym packages but leaves static libraries
# as built: they lose theirs here, as dh_strip does for Debian's packages.
# Their code is debugged in the programs that link it.
file(GLOB_RECURSE archives ${CPACK_TEMPORARY_DIRECTORY}/*.a)
foreach(archive IN LISTS archives)
  execute_process(
    COMMAND ${CPACK_QV_STRIP} --strip-debug --remove-section=.comment --remove-section=.note
            --enable-deterministic-archives ${archive}
    COMMAND_ERROR_IS_FATAL ANY)
endforeach()
