"""The process-wide state check on small trees: a function-local static, a
namespace-scope variable or a static data member that can still change is
reported with its file and line; const and constexpr ones, locals, members,
functions, the test build's seams and the allowed files are not."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from checktree import run_check  # noqa: E402


def check(files):
    return run_check("check_static_state.py", files)


class StaticState(unittest.TestCase):
    def test_mutable_state_is_reported(self):
        cases = [
            ("cleaner/A.cpp", "int f()\n{\n    static int calls = 0;\n    return ++calls;\n}\n",
             "cleaner/A.cpp:3: calls is a function-local static"),
            ("platform/B.cpp", "namespace {\nListener* listener = nullptr;\n}\n",
             "platform/B.cpp:2: listener is a namespace-scope variable"),
            ("platform/C.h", "extern bool registryWow64;\n",
             "platform/C.h:1: registryWow64 is a namespace-scope variable"),
            ("app/D.cpp", "std::map<std::wstring, int>& keys()\n{\n    static std::map<std::wstring, int> keys;\n"
                          "    return keys;\n}\n",
             "app/D.cpp:3: keys is a function-local static"),
            ("log/E.cpp", "const wchar_t* kName = L\"x\";\n",
             "log/E.cpp:1: kName is a namespace-scope variable"),
            ("report/F.h", "class F {\n    static unsigned count;\n};\n",
             "report/F.h:2: count is a static data member"),
            ("archive/G.cpp", "void g()\n{\n    if (x) {\n        static std::vector<int> seen{1, 2};\n    }\n}\n",
             "archive/G.cpp:4: seen is a function-local static"),
            ("base/H.cpp", "void (*observer)(int) = nullptr;\n",
             "base/H.cpp:1: observer is a namespace-scope variable"),
            ("cleaner/I.cpp", "const auto f = [] {\n    static int n = 0;\n    return ++n;\n};\n",
             "cleaner/I.cpp:2: n is a function-local static"),
            ("cleaner/J.cpp", "#ifndef DREVANIX_TEST_SEAMS\nint product = 0;\n#endif\n",
             "cleaner/J.cpp:2: product is a namespace-scope variable"),
            ("report/K.cpp", "unsigned F::count = 0;\n", "report/K.cpp:1: count is a namespace-scope variable"),
        ]
        for path, text, line in cases:
            with self.subTest(path=path):
                code, lines = check({path: text})
                self.assertEqual(code, 1)
                self.assertEqual([l.split(" that ")[0] for l in lines], [line])

    def test_constants_locals_functions_seams_and_allowed_files_pass(self):
        code, lines = check({
            "cleaner/A.cpp": (
                "namespace {\n"
                "const wchar_t kRoot[] = L\"\\\\Registry\\\\User\";\n"
                "constexpr uint32_t kMask = 0x20019;\n"
                "const wchar_t* const kNames[] = {L\"a\", L\"b\"};\n"
                "const std::vector<std::wstring> kList = {L\"x\", L\"y\"};\n"
                "std::wstring helper(const std::wstring& text);\n"
                "static bool check(int value) { return value > 0; }\n"
                "struct Point { int x = 0; int y = 0; static constexpr int zero = 0; static int origin(); };\n"
                "}  // namespace\n"
                "// static int commented = 0;\n"
                "const char* text() { return \"static int quoted = 0;\"; }\n"
                "int run(int count)\n{\n"
                "    int total = 0;\n"
                "    static const std::wstring system = systemDirectory();\n"
                "    static constexpr int limit = 4;\n"
                "    for (int i = 0; i < count; ++i) { total += i; }\n"
                "    auto cast = static_cast<long>(total);\n"
                "    return cast > limit ? 1 : 0;\n"
                "}\n"
                "const std::wstring Point::name = L\"p\";\n"
                "Point::Point() : x{0}, y(1) {}\n"
                "bool Point::operator==(const Point& other) const { return x == other.x; }\n"
            ),
            "platform/S.cpp": (
                "#ifdef DREVANIX_TEST_SEAMS\n"
                "void (*observer)(int) = nullptr;\n"
                "void changeMade()\n{\n    static unsigned made = 0;\n    ++made;\n}\n"
                "#else\n"
                "const int productOnly = 1;\n"
                "#endif\n"
            ),
            "base/DynamicFunctions.cpp": "Library kernel32Library = {L\"kernel32.dll\"};\n",
            "base/DynamicFunctions.h": "namespace dyn {\nextern CloseHandle_t CloseHandle;\n}\n",
            "tests/unit/T.cpp": "static int anything = 0;\n",
        })
        self.assertEqual((code, lines), (0, []))


if __name__ == "__main__":
    unittest.main(verbosity=2)
