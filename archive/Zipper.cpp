// Placeholder until the archive writer lands: every operation fails.
#include "archive/Zipper.h"

namespace utils {
Zipper::~Zipper() { close(); }
bool Zipper::open(const std::wstring&, bool, const std::string&) { return false; }
void Zipper::close() {}
bool Zipper::addData(const std::wstring&, const void*, uint32_t) { return false; }
bool Zipper::addFile(const std::wstring&) { return false; }
bool ZipperSafe::open(const std::wstring& path, bool, const std::string& password)
{
    path_ = path;
    password_ = password;
    return false;
}
void ZipperSafe::close() {}
bool ZipperSafe::addData(const std::wstring&, const void*, uint32_t) { return false; }
bool ZipperSafe::addFile(const std::wstring&) { return false; }
}  // namespace utils

std::string narrowName(const std::wstring& text)
{
    std::string out;
    out.reserve(text.size());
    for (wchar_t c : text) out.push_back(static_cast<char>(c & 0xFF));
    return out;
}
