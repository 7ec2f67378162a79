#pragma once
// The names of one run's output files.
#include <string>

// The running executable's file name with extension (after the last
// backslash of its full path); empty when the path has no backslash.
std::wstring programFileName();

// "YYYYMMDD.hhmmss.PID" from the local time at the call and the process id.
// A time that cannot be converted gives zero fields (19000100.000000.PID).
std::wstring makeRunStamp();

// The stamp for given fields (exposed for tests).
std::wstring formatRunStamp(int year, int month, int day, int hour, int minute, int second, unsigned long pid);
