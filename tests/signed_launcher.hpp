// The launcher built with the test release keys (tests/CMakeLists.txt), its
// keys' folder and minisign, for the suites that run it: each path is ""
// when minisign was not found at configure time and no such launcher was
// built, and SKIP_WITHOUT_SIGNED_LAUNCHER() then skips the case, saying so.
#ifndef TESTS_SIGNED_LAUNCHER_HPP_
#define TESTS_SIGNED_LAUNCHER_HPP_

#include <gtest/gtest.h>

#if defined(QV_FERROWICK_SIGNED_PATH)
inline constexpr char kSignedLauncher[] = QV_FERROWICK_SIGNED_PATH;
inline constexpr char kKeysDir[] = QV_TEST_KEYS_DIR;
inline constexpr char kMinisign[] = QV_MINISIGN_PATH;
#else
inline constexpr char kSignedLauncher[] = "";
inline constexpr char kKeysDir[] = "";
inline constexpr char kMinisign[] = "";
#endif

#define SKIP_WITHOUT_SIGNED_LAUNCHER()                                                       \
  if (kSignedLauncher[0] == '\0')                                                            \
  GTEST_SKIP() << "minisign was not found at configure time, so no launcher with test keys " \
                  "was built"

#endif  // TESTS_SIGNED_LAUNCHER_HPP_
