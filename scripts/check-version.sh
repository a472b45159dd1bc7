#!/bin/sh
# Fails unless the version is the same in its three places: the CMake
# project's (CMakeLists.txt, which the library's file names and the manual
# page carry), the top entry of debian/changelog (the packages are native,
# so their version is that text, without a Debian revision), and a heading
# of CHANGELOG.md. scripts/test.sh runs it first.
#   scripts/check-version.sh
set -eu
cd "$(dirname "$0")/.."

project=$(sed -n 's/^project(quorvane VERSION \([0-9][0-9.]*\)[ )].*/\1/p' CMakeLists.txt)
package=$(dpkg-parsechangelog -l debian/changelog -S Version)
status=0
if [ -z "$project" ]; then
  echo "check-version: no \"project(quorvane VERSION x.y.z\" line in CMakeLists.txt" >&2
  exit 1
fi
if [ "$package" != "$project" ]; then
  echo "check-version: debian/changelog's top entry is $package, the CMake project is $project" \
    "(add an entry for $project at the top of debian/changelog, or set the project's version)" >&2
  status=1
fi
if ! grep -Eq "^## \[?$project\]?( |$)" CHANGELOG.md; then
  echo "check-version: CHANGELOG.md has no heading \"## $project\"" >&2
  status=1
fi
[ "$status" -eq 0 ] && echo "check-version: $project in CMakeLists.txt, debian/changelog and CHANGELOG.md"
exit $status
