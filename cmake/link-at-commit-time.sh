#!/bin/sh
# Runs a link command (the arguments after the first) with SOURCE_DATE_EPOCH
# set to the time kept in the file named by the first argument (written by
# cmake/BuildCommit.cmake): the linker writes that time, the commit's, as the
# PE time stamp instead of the time of the build; 0 when it is unknown.
time_file="$1"
shift
SOURCE_DATE_EPOCH="$(cat "$time_file" 2>/dev/null || true)"
case "$SOURCE_DATE_EPOCH" in
    ''|*[!0-9]*) SOURCE_DATE_EPOCH=0 ;;
esac
export SOURCE_DATE_EPOCH
exec "$@"
