/*
 * Turns each take-over and security put-back reported by the registry layer into a report entry
 * and, depending on its kind and outcome, a log record for the run. The constructor puts its own
 * listener into Records::takeOvers and keeps the one it displaced; the destructor restores that
 * one. Instances therefore nest, and must be destroyed in the reverse order of their creation.
 * Every event passes through record.
 */
#include "cleaner/traversal/KeySecurityRecords.h"

#include "cleaner/traversal/RegistryFailures.h"
#include "report/RunReport.h"

#include <utility>

namespace {

void record(scanlog::Records& records, const KeySecurityEvent& event)
{
    // Keys are let go after the run's log is closed only by code outside the
    // scans (tests tidying their keys): there is no run to tell then.
    if (!records.log().isOpen()) return;
    const scanlog::Records::Uncaptured said(records);
    report::KeySecurityChange change;
    change.key = event.key;
    change.ownerBefore = ownerText(event.before);
    change.accessListBefore = accessListText(event.before);
    // The raw code is cast to uint32_t, so a negative status keeps its bit pattern in the report.
    change.succeeded = event.result.ok();
    change.status = static_cast<uint32_t>(event.result.code());
    switch (event.kind) {
    // A take-over is logged whatever its result; its failure only shows as succeeded=false in the
    // report entry.
    case KeySecurityEvent::Kind::TakenOver:
        change.action = report::KeySecurityAction::TakenOver;
        records.info(L"Took over key [" + event.key + L"] (owner and access list were " + securityText(event.before) +
                     L")");
        break;
    case KeySecurityEvent::Kind::Restored:
        change.action = report::KeySecurityAction::Restored;
        if (event.result.ok()) records.info(L"Restored the owner and access list of key [" + event.key + L"]");
        break;
    case KeySecurityEvent::Kind::Inherited:
        change.action = report::KeySecurityAction::Inherited;
        if (event.result.ok())
            records.info(L"Key [" + event.key +
                         L"] shut Administrators and SYSTEM out: it now has only the entries its parent passes down");
        break;
    case KeySecurityEvent::Kind::LockKept:
        // A kept lock puts the owner and access list back as found, so the report files it as a
        // restore.
        change.action = report::KeySecurityAction::Restored;
        if (event.result.ok())
            records.warning(L"Key [" + event.key +
                            L"] shuts Administrators and SYSTEM out and its parent passes down nothing that lets them "
                            L"in: its owner and access list were put back as found");
        break;
    }
    records.report().noteKeySecurity(change);
    // Only put-back kinds are counted and get an ERROR record; a failed take-over is left out
    // here.
    if (event.kind != KeySecurityEvent::Kind::TakenOver && event.result.failed()) {
        ++records.securityFailures;
        records.error(L"Could not restore the owner and access list of key [" + event.key + L"] (status " +
                      registryfailures::statusText(event.result) + L")");
    }
}

}  // namespace

KeySecurityRecords::KeySecurityRecords(scanlog::Records& records)
    : records_(records), before_(std::exchange(records.takeOvers.listener, nullptr))
{
    // The lambda holds `records` by reference, so `records` must outlive this object.
    records.takeOvers.listener = [&records](const KeySecurityEvent& event) { record(records, event); };
}

KeySecurityRecords::~KeySecurityRecords() { records_.takeOvers.listener = std::move(before_); }
