#pragma once
// Points the log file at a fresh temporary file for one test and reads the
// records back ("[time] - " stripped, split at "\r\n").
#include "log/Globals.h"

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

class LogCapture {
public:
    LogCapture()
    {
        wchar_t dir[MAX_PATH + 1] = {};
        GetTempPathW(MAX_PATH, dir);
        wchar_t file[MAX_PATH + 1] = {};
        GetTempFileNameW(dir, L"drv", 0, file);
        path_ = file;
        fileLogger.open(path_);
    }
    ~LogCapture()
    {
        fileLogger.close();
        DeleteFileW(path_.c_str());
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The record bodies written so far (level word included); reopens
    // nothing, so call it once at the end of a case.
    std::vector<std::wstring> records()
    {
        fileLogger.close();
        std::vector<std::wstring> out;
        FILE* f = _wfopen(path_.c_str(), L"rb");
        if (!f) return out;
        std::string bytes;
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
        fclose(f);
        std::wstring text;
        for (size_t i = 2; i + 1 < bytes.size(); i += 2)
            text.push_back(static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]) |
                                                (static_cast<unsigned char>(bytes[i + 1]) << 8)));
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find(L"\r\n", start);
            if (end == std::wstring::npos) end = text.size();
            std::wstring line = text.substr(start, end - start);
            size_t body = line.find(L"] - ");
            out.push_back(line[0] == L'[' && body != std::wstring::npos ? line.substr(body + 4) : line);
            start = end + 2;
        }
        return out;
    }

private:
    std::wstring path_;
};
