// The change path: keep, change, record.
#include "cleaner/traversal/ChangePath.h"

#include "cleaner/traversal/RegistryFailures.h"
#include "report/RunReport.h"

namespace {

// What a change answers when its item could not be kept: the change was
// not tried.
RegistryResult notKept() { return RegistryResult::fromStatus(statusUnsuccessful); }

}  // namespace

RegistryResult ChangePath::settle(RegistryResult status, NativeRegistry& key, const std::wstring& fullPath, const std::wstring& shownPath,
                                  const std::wstring* valueName, scanlog::ChangeClaims& claims)
{
    claims.settle(status.ok());
    if (status.ok()) return status;
    if (valueName)
        registryfailures::valueChangeFailed(shownPath, *valueName, status);
    else
        registryfailures::keyDeletionFailed(shownPath, status);
    report::runReport().markChangeFailed(fullPath, key.access, valueName);
    return status;
}

RegistryResult ChangePath::rewriteValue(NativeRegistry& key, const std::wstring& fullPath, const std::wstring& shownPath,
                                        const std::wstring& valueName, uint32_t type,
                                        const std::vector<uint8_t>& data, scanlog::ChangeClaims& claims)
{
    RegistryResult status = notKept();
    if (!keeper_ || keeper_->keepValue(key, fullPath, valueName))
        status = key.setValue(valueName, type, data);
    return settle(status, key, fullPath, shownPath, &valueName, claims);
}

RegistryResult ChangePath::deleteValue(NativeRegistry& key, const std::wstring& fullPath, const std::wstring& shownPath,
                                       const std::wstring& valueName, scanlog::ChangeClaims& claims)
{
    RegistryResult status = notKept();
    if (!keeper_ || keeper_->keepValue(key, fullPath, valueName)) status = key.deleteValue(valueName);
    return settle(status, key, fullPath, shownPath, &valueName, claims);
}

RegistryResult ChangePath::deleteTree(NativeRegistry& key, const std::wstring& fullPath, const std::wstring& shownPath, scanlog::ChangeClaims& claims)
{
    RegistryResult status = notKept();
    if (!keeper_ || keeper_->keepKeyTree(key, fullPath)) status = key.deleteTree();
    return settle(status, key, fullPath, shownPath, nullptr, claims);
}

RegistryResult ChangePath::deleteEmptyKey(NativeRegistry& key, const std::wstring& fullPath, const std::wstring& shownPath,
                                          scanlog::ChangeClaims& claims)
{
    RegistryResult status = notKept();
    if (!keeper_ || keeper_->keepKeyTree(key, fullPath)) status = key.deleteKey();
    return settle(status, key, fullPath, shownPath, nullptr, claims);
}

RemovalOutcome ChangePath::removeItem(const std::wstring& path, bool directory)
{
    if (keeper_ && !(directory ? keeper_->keepDirectory(path) : keeper_->keepFile(path)))
        return RemovalOutcome::Failed;
    if (directory ? removeDirectoryNow(path) : deleteFileNow(path)) return RemovalOutcome::Removed;
    if (keeper_ && !keeper_->keepPendingDeletion(path)) return RemovalOutcome::Failed;
    return deleteAtRestart(path) ? RemovalOutcome::ScheduledAtRestart : RemovalOutcome::Failed;
}

RemovalOutcome ChangePath::removeFile(const std::wstring& path) { return removeItem(path, false); }

RemovalOutcome ChangePath::removeDirectory(const std::wstring& path) { return removeItem(path, true); }

bool ChangePath::keepProcess(const std::wstring& image, uint32_t pid)
{
    return !keeper_ || keeper_->keepProcess(image, pid);
}
