#include "cleaner/traversal/WalkRecords.h"

#include "log/Globals.h"
#include "log/Records.h"
#include "platform/fs/DirWalker.h"

namespace {

class WalkRecords : public IDirWalkerListener {
public:
    void consistencyError(uint32_t attributes) override
    {
        startError(fileLogger) << L"consistency error: " << LogHex(attributes, 8) << L"\r\n";
    }
    void searchClosed(const std::wstring& directory, const std::wstring& currentName, uint32_t handleValue) override
    {
        startInfo(fileLogger) << L"DirWalkerIterator::cleanup('" << directory << L"', '" << currentName << L"', "
                              << LogHex(handleValue, 8) << L")" << L"\r\n";
    }
};

WalkRecords records;

}  // namespace

void installWalkRecords() { setDirWalkerListener(&records); }
