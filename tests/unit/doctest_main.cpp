#define DOCTEST_CONFIG_IMPLEMENT
#include <doctest/doctest.h>

int wmain(int argc, wchar_t**)
{
    // Arguments are not forwarded: the suite always runs whole.
    (void)argc;
    doctest::Context context;
    context.setOption("no-colors", true);
    return context.run();
}
