// The names of a run's output files: the run stamp.
#include "app/RunNames.h"

#include <doctest/doctest.h>

#include <windows.h>

#include <string>

TEST_CASE("run stamp format")
{
    CHECK(formatRunStamp(2021, 3, 2, 9, 5, 3, 77) == L"20210302.090503.77");
    CHECK(formatRunStamp(1900, 1, 0, 0, 0, 0, 4711) == L"19000100.000000.4711");
    std::wstring now = makeRunStamp();
    CHECK(now.size() >= 17);
    CHECK(now.substr(16) == std::to_wstring(GetCurrentProcessId()));
}
