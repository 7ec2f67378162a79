#pragma once
// The cleaner for Win32/Drevanix and Win32/Ombrek. Detection and cleaning run
// the same six sub-scans in a fixed order; `detectOnly` tells every sub-scan
// whether to report (WARNING record, infectionFound set) or to remove (INFO
// record, a copy into the quarantine archive, then the removal).
#include "cleaner/ICleaner.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

struct RegistryKey;
enum VisitResult : int;

class DrevanixCleaner : public ICleaner {
public:
    DrevanixCleaner() {}

    // ICustomArgumentParser
    bool parseArguments(const std::vector<std::wstring>& arguments) override;
    void printUsage() override;
    // IUsermodeCleaner
    int detect() override;
    int clean(StatusRow* progress) override;
    std::wstring threatNames() override;
    std::wstring versionString() override;

    bool detectOnly = true;
    bool infectionFound = false;
    std::vector<std::wstring> archivedDigests;
    std::vector<std::wstring> xswKeyNames;
    std::vector<std::wstring> profiles;
    std::set<std::wstring> associatedExtensions;

    // ---- quarantine archive --------------------------------------------------
    // True when the content is in the archive (stored now or earlier).
    bool backupToArchive(const std::wstring& prefix, const std::wstring& content);

    // ---- content patterns ------------------------------------------------------
    bool isMaliciousContent(const std::wstring& text);
    void collectXswKeyName(const std::wstring& text);

    // ---- sub-scans, in the order detect and clean run them ---------------------
    void scanAutorunValues();
    void scanUserClsids();
    void scanLocalServer32();
    void scanClsidRegistration();
    void scanXswVariant();
    bool scanAssociationsAndStartup();
    void stopHostProcesses();

    // ---- autorun values ----------------------------------------------------------
    VisitResult checkAutorunString(RegistryKey& key, const std::wstring& valueName, std::wstring& text);

    // ---- CLSID hijack --------------------------------------------------------------
    VisitResult checkUserClsid(RegistryKey& child, const std::wstring& parentPath, const std::wstring& name);
    VisitResult restoreLocalServer32(RegistryKey& key, const std::wstring& valueName, std::wstring& text);
    VisitResult checkEncodedScriptValue(RegistryKey& key, const std::wstring& valueName, std::wstring& text);
    VisitResult checkInvalidSubkey(RegistryKey& child, const std::wstring& parentPath, const std::wstring& name);
    VisitResult checkLocalServerSubkey(RegistryKey& child, const std::wstring& parentPath, const std::wstring& name);
    VisitResult processMachineLocalServer32(uint32_t access, const std::wstring& tag);

    // ---- XSW variant ------------------------------------------------------------------
    VisitResult checkXswSubkey(uint32_t view, RegistryKey& child, const std::wstring& parentPath,
                               const std::wstring& name);
    VisitResult backupXswValue(RegistryKey& key, const std::wstring& valueName, std::wstring& text);
    VisitResult checkXswValue(RegistryKey& key, const std::wstring& valueName, std::wstring& text);

    // ---- associations and startup records ------------------------------------------------
    VisitResult checkClassesSubkey(uint32_t view, RegistryKey& child, const std::wstring& parentPath,
                                   const std::wstring& name);
    VisitResult checkShellOpenCommand(uint32_t view, RegistryKey& key, const std::wstring& valueName,
                                      std::wstring& text);
    VisitResult checkAssociatedExtension(RegistryKey& key, const std::wstring& valueName, std::wstring& text);
    VisitResult checkInfectedKey(RegistryKey& key, const std::wstring& keyPath);
    VisitResult checkStartupFolderRecord(RegistryKey& child, const std::wstring& parentPath,
                                         const std::wstring& name);
    void deleteInfectedFile(const std::wstring& path);

    // ---- user profiles and paths ------------------------------------------------------------
    bool expandForProfiles(const std::vector<std::wstring>& templates, std::set<std::wstring>& into);

    // ---- startup folders ------------------------------------------------------------------------
    bool scanFolder(const std::wstring& folder);
    bool deleteInfectedDirectory(const std::wstring& directory);

private:
    // Full native paths of the class shell\open\command keys whose command
    // was removed during this cleaning, in any hive.
    std::set<std::wstring> removedClassCommands;
};
