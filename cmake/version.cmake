# Writes the version header framework/base/version.h into the build tree, at
# every build, so that a new commit shows in --version without a new
# configure. Run in script mode:
#   cmake -DSOURCE_DIR=... -DOUTPUT=... -DPROJECT_VERSION=X.Y.Z [-DFORCED_VERSION=...] -P version.cmake
#
# The version: FORCED_VERSION when given (scripts/release passes the one it
# computed, as its copy of the tree has no git); else, in a git checkout,
# `git describe --tags --match "v[0-9]*" --dirty` without its "v" once a tag
# vX.Y.Z exists ("1.0.0", "1.0.0-12-gabcdef1", "1.0.0-dirty"), or
# PROJECT_VERSION with the commit before any tag ("1.0.0-gabcdef1", and
# "-dirty" for uncommitted changes); else PROJECT_VERSION alone.
# The file is rewritten only when its text changes, so nothing rebuilds
# for an unchanged version.

set(version "")
if(FORCED_VERSION)
  set(version "${FORCED_VERSION}")
else()
  find_package(Git QUIET)
  if(GIT_FOUND AND EXISTS "${SOURCE_DIR}/.git")
    execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" describe --tags --match "v[0-9]*" --dirty
                    OUTPUT_VARIABLE described RESULT_VARIABLE failed OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT failed AND described MATCHES "^v(.+)$")
      set(version "${CMAKE_MATCH_1}")
    else()
      execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" describe --always --abbrev=7 --dirty
                      OUTPUT_VARIABLE described RESULT_VARIABLE failed OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(NOT failed AND described)
        set(version "${PROJECT_VERSION}-g${described}")
      endif()
    endif()
  endif()
  if(NOT version)
    set(version "${PROJECT_VERSION}")
  endif()
endif()

# The numbers of the Windows version resource: the leading X.Y.Z and the
# commits since the tag (0 without one).
if(NOT version MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)")
  message(FATAL_ERROR "version \"${version}\" does not begin with X.Y.Z")
endif()
set(major ${CMAKE_MATCH_1})
set(minor ${CMAKE_MATCH_2})
set(patch ${CMAKE_MATCH_3})
set(distance 0)
if(version MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+-([0-9]+)-g")
  set(distance ${CMAKE_MATCH_1})
endif()

set(text "// Made by cmake/version.cmake at build time; do not edit.
#pragma once
#define KEYFERRY_VERSION \"${version}\"
#define KEYFERRY_VERSION_NUMBERS ${major},${minor},${patch},${distance}
")
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
