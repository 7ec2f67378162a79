#include <doctest/doctest.h>

#include "base/HandleKinds.h"

#include <windows.h>

#include <utility>

namespace {

// A kind that counts its closes, to see what the owner does.
int closes = 0;
struct Counted {
    using type = int;
    static type empty() { return -1; }
    static bool valid(type value) { return value >= 0; }
    static void close(type) { ++closes; }
};

}  // namespace

TEST_CASE("an owner closes exactly once, on reset, assignment and destruction, never after release")
{
    closes = 0;
    {
        UniqueHandle<Counted> a(1);
        UniqueHandle<Counted> b(std::move(a));
        CHECK_FALSE(a.valid());
        CHECK(b.get() == 1);
        b.reset(2);
        CHECK(closes == 1);
        UniqueHandle<Counted> c(3);
        c = std::move(b);
        CHECK(closes == 2);
        CHECK(c.get() == 2);
        UniqueHandle<Counted> d(4);
        CHECK(d.release() == 4);
        CHECK_FALSE(d.valid());
        *d.receive() = 5;
        CHECK(d.valid());
    }
    CHECK(closes == 4);  // c (2) and d (5) at the end of the scope
}

TEST_CASE("closing keeps the thread's last error")
{
    UniqueKernelHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    REQUIRE(event.valid());
    SetLastError(ERROR_FILE_NOT_FOUND);
    event.reset();
    CHECK(GetLastError() == ERROR_FILE_NOT_FOUND);
}

TEST_CASE("null-empty and invalid-empty kinds start with their own failure value")
{
    CHECK(UniqueKernelHandle().get() == nullptr);
    CHECK(UniqueFileHandle().get() == INVALID_HANDLE_VALUE);
    CHECK(UniqueFindHandle().get() == INVALID_HANDLE_VALUE);
    // A file that cannot be opened leaves the owner empty.
    UniqueFileHandle missing(CreateFileW(L"C:\\no-such-folder\\no-such-file", GENERIC_READ, 0, nullptr,
                                         OPEN_EXISTING, 0, nullptr));
    CHECK_FALSE(missing.valid());
    // Predefined registry roots are never closed.
    UniqueRegKey root(HKEY_LOCAL_MACHINE);
    CHECK_FALSE(root.valid());
    CHECK(root.release() == HKEY_LOCAL_MACHINE);
}
