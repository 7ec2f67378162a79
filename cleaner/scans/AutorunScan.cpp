// Sub-scan 1: the autorun values. Every string of every value in Run and
// RunOnce (machine and every loaded user hive, both registry views) and in
// the Explorer Run policy keys (64-bit view) goes through the
// malicious-content test; a value whose name hides a NUL character counts as
// malicious whatever its data.
#include "cleaner/scans/MaliciousContent.h"
#include "cleaner/scans/AutorunScan.h"
#include "cleaner/traversal/RegistryTraversal.h"
#include "cleaner/traversal/ScanRecords.h"
#include "platform/registry/NativeRegistry.h"
#include "report/RunReport.h"

#include <utility>

using report::Scan;

namespace {

const wchar_t runSubpath[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const wchar_t runOnceSubpath[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
const wchar_t policyRunSubpath[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer\\Run";

}  // namespace

XswKeyNames AutorunScan::scanAutorunValues()
{
    const std::wstring run = runSubpath, runOnce = runOnceSubpath, policyRun = policyRunSubpath;
    auto autorunString = [this](RegistryKey& key, const std::wstring& valueName,
                                std::wstring& text, const std::wstring& stored) {
        return checkAutorunString(key, valueName, text, stored);
    };

    records.info(L"Processing [HKCU\\" + run + L"]...");
    forEachUserValue(machine, changes, scanAccess32, run, autorunString);
    forEachUserValue(machine, changes, scanAccess64, run, autorunString);

    records.info(L"Processing [HKLM\\" + run + L"]...");
    forEachMachineValue(machine, changes, scanAccess32, run, autorunString);
    forEachMachineValue(machine, changes, scanAccess64, run, autorunString);

    records.info(L"Processing [HKCU\\" + runOnce + L"]...");
    forEachUserValue(machine, changes, scanAccess32, runOnce, autorunString);
    forEachUserValue(machine, changes, scanAccess64, runOnce, autorunString);

    records.info(L"Processing [HKLM\\" + runOnce + L"]...");
    forEachMachineValue(machine, changes, scanAccess32, runOnce, autorunString);
    forEachMachineValue(machine, changes, scanAccess64, runOnce, autorunString);

    // The policy keys are often locked down: they are read and changed like
    // every other key, taken over only for a change that is denied, and
    // their security is put back afterwards.
    records.info(L"Processing [HKLM\\" + policyRun + L"]...");
    forEachMachineValue(machine, changes, scanAccess64, policyRun, autorunString);

    records.info(L"Processing [HKCU\\" + policyRun + L"]...");
    forEachUserValue(machine, changes, scanAccess64, policyRun, autorunString);
    return std::move(xswKeyNames_);
}

VisitResult AutorunScan::checkAutorunString(RegistryKey& key, const std::wstring& valueName,
                                            std::wstring& text, const std::wstring& stored)
{
    // A value name with an embedded NUL cannot be seen or removed with the
    // documented registry tools, so it is treated as the threat's own.
    const bool malicious = isMaliciousContent(context, text, xswKeyNames_) || valueName.find(L'\0') != std::wstring::npos;
    if (!malicious) return Keep;

    const std::wstring item = L"infected value [" + valueName + L"] = '" + text + L"'";
    return executor.removeValue(
        {Scan::Autorun, Verdict::Infected, L"Found " + item, Claim::Info, L"Deleted " + item, {L"autorun_js", L""}},
        key, valueName, text, stored);
}
