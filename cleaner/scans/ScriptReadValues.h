#pragma once
// The registry values an infected class command reads with RegRead.
#include "cleaner/patterns/RegReadPaths.h"
#include "cleaner/scans/ScanUnit.h"

#include <cstdint>
#include <string>
#include <vector>

class ScriptReadScan : ScanUnit {
public:
    explicit ScriptReadScan(ScanContext& context) : ScanUnit(context) {}

    // The values `text` reads with RegRead, in every user hive below
    // SOFTWARE and SOFTWARE\wow6432node: reported in detection; in cleaning
    // the values go (copied into the archive first), then the key when
    // nothing but links is left in it, then its emptied parents.
    void checkScriptReads(uint32_t view, const std::wstring& text);
    void checkScriptRead(uint32_t view, const std::wstring& hive, const std::wstring& base, const RegReadPath& read);

private:
    // Cleaning: removes the value `read` names from the last key of `chain`
    // (opened along `path`), then the key and its emptied parents.
    void removeScriptRead(uint32_t view, const RegReadPath& read, std::vector<NativeRegistryEx>& chain,
                          std::wstring path);
};
