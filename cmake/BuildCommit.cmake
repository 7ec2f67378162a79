# Writes what the program knows of the commit it is built from, run at every
# build (cmake -P) so that a new commit is seen without configuring again:
#
#   OUT_HEADER  the C++ header: #define DREVANIX_COMMIT "<40 hex digits>",
#               or "unknown" when the sources are no git checkout;
#   OUT_TIME    the commit's time in seconds since 1970 (0 when unknown),
#               which the link step hands to the linker as SOURCE_DATE_EPOCH:
#               the PE time stamp of the program is the commit's time, never
#               the time of the build.
#
# COMMIT and COMMIT_TIME, when given (a release built from an exported tree
# that has no .git), are taken as they are. Each file is written only when its
# content changes, so an unchanged commit rebuilds nothing.
if(NOT COMMIT)
  set(COMMIT unknown)
  set(COMMIT_TIME 0)
  find_program(GIT git)
  if(GIT)
    execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --show-toplevel
                    OUTPUT_VARIABLE top RESULT_VARIABLE top_failed ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    # Only the project's own checkout counts, not one the sources lie in.
    if(NOT top_failed)
      file(REAL_PATH "${top}" top)
      file(REAL_PATH "${SOURCE_DIR}" source)
    endif()
    if(NOT top_failed AND top STREQUAL source)
      execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} log -1 --format=%H:%ct HEAD
                      OUTPUT_VARIABLE head RESULT_VARIABLE failed ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
      if(NOT failed AND head MATCHES "^([0-9a-f]+):([0-9]+)$")
        set(COMMIT ${CMAKE_MATCH_1})
        set(COMMIT_TIME ${CMAKE_MATCH_2})
      endif()
    endif()
  endif()
endif()
if(NOT COMMIT MATCHES "^([0-9a-f]+|unknown)$" OR NOT COMMIT_TIME MATCHES "^[0-9]+$")
  message(FATAL_ERROR "commit '${COMMIT}' or its time '${COMMIT_TIME}' is not of the expected form")
endif()

function(write_if_changed path text)
  if(EXISTS ${path})
    file(READ ${path} old)
    if(old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE ${path} "${text}")
endfunction()

write_if_changed(${OUT_HEADER} "#pragma once
// Written by cmake/BuildCommit.cmake at build time: the commit the program
// is built from.
#define DREVANIX_COMMIT \"${COMMIT}\"
")
write_if_changed(${OUT_TIME} "${COMMIT_TIME}\n")
