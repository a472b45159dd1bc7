# Hardening of the optimised builds: fortified C library calls, stack
# canaries, position-independent executables, and relocations made read-only
# and bound before main runs (full RELRO). scripts/check-hardening.sh reads
# the built programs and fails when one of these is missing.
include(CheckPIESupported)
check_pie_supported(OUTPUT_VARIABLE _qv_pie_output LANGUAGES C CXX)
if(NOT CMAKE_CXX_LINK_PIE_SUPPORTED)
  message(WARNING "The linker cannot make position-independent executables:\n"
                  "${_qv_pie_output}")
endif()

set(_qv_optimised "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
# -O2 after CMake's own -O3 for Release, so that it is the one that counts.
add_compile_options("$<$<CONFIG:Release>:-O2>"
                    "$<${_qv_optimised}:-fstack-protector-strong>")
# The sanitizers replace the C library's string and memory functions with
# their own checked ones; fortification would only hide calls from them.
if(NOT QV_SANITIZE)
  add_compile_options("$<${_qv_optimised}:-U_FORTIFY_SOURCE>"
                      "$<${_qv_optimised}:-D_FORTIFY_SOURCE=2>")
endif()
add_link_options("$<${_qv_optimised}:LINKER:-z,relro,-z,now>")
