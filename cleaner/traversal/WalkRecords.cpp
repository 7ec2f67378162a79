/*
 * Turns the walker's two notifications into log lines: an error line with the attributes, and an
 * info line naming the directory, entry and handle. Hex values are padded to eight digits.
 */
#include "cleaner/traversal/WalkRecords.h"

#include "log/Manipulators.h"
#include "log/Records.h"

void WalkRecords::consistencyError(uint32_t attributes)
{
    startError(log_) << L"consistency error: " << LogHex(attributes, 8) << L"\r\n";
}

void WalkRecords::searchClosed(const std::wstring& directory, const std::wstring& currentName, uint32_t handleValue)
{
    startInfo(log_) << L"DirWalkerIterator::cleanup('" << directory << L"', '" << currentName << L"', "
                    << LogHex(handleValue, 8) << L")" << L"\r\n";
}
