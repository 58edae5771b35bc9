/*
 * Keeps a list of rescan errors that tasks add, query and clear, and formats entries for the
 * trace. Adding matches on path and task together, while the removals share one helper and differ
 * only in their test. Tasks are compared by pointer, but tracing an entry also reads the task's
 * name, so a task's entries must be cleared while the task still exists.
 */
#include "core/RescanErrorInfo.h"

#include <QMetaEnum>

#include "core/Task.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"

QString CRescanErrorInfo::toString() const
{
    // valueToKey() gives null for a number outside the enum, so a value of 12 prints as
    // "Error(12)".
    const char *key = QMetaEnum::fromType<Error>().valueToKey(int(error));
    const QString errorText = key ? QString::fromLatin1(key) : QStringLiteral("Error(%1)").arg(int(error));
    // The multi-argument arg() fills all places in one pass, so a "%2" inside a path is not taken
    // for a placeholder.
    return QStringLiteral("P: \"%1\" E: %2 T: %3 EMD5: \"%4\"")
        .arg(path.absolutePathAndName(), errorText, task ? task->getTaskName() : QString(),
            QString::fromLatin1(eventMD5.toHex().toUpper()));
}

void CRescanErrorList::set(const CRescanErrorInfo &error)
{
    KM_ASSERT_RETURN_VOID(!error.isNull());
    KM_TRACE << "Set rescan error." << error.toString();
    for (CRescanErrorInfo &entry : *this) {
        if (entry.path == error.path && entry.task == error.task) {
            // Takes over the new error code and hash but keeps the entry's position, so a repeated
            // error does not move to the front. The same path met by another task gets its own
            // entry.
            entry = error;
            return;
        }
    }
    prepend(error);
}

bool CRescanErrorList::contains(const CPath &path) const
{
    KM_ASSERT_RETURN(!path.isEmpty(), false);
    for (const CRescanErrorInfo &entry : *this) {
        if (entry.path == path)
            return true;
    }
    return false;
}

bool CRescanErrorList::contains(const CTask *task) const
{
    KM_ASSERT_RETURN(task, false);
    for (const CRescanErrorInfo &entry : *this) {
        if (entry.task == task)
            return true;
    }
    return false;
}

bool CRescanErrorList::contains(const CTask *task, const QByteArray &eventMD5) const
{
    KM_ASSERT_RETURN(task, false);
    KM_ASSERT_RETURN(!eventMD5.isEmpty(), false);
    for (const CRescanErrorInfo &entry : *this) {
        if (entry.task == task && entry.eventMD5 == eventMD5)
            return true;
    }
    return false;
}

namespace {

// Removes the entries the test picks, tracing each.
template <typename Pick>
void rescanErrorListRemove(CRescanErrorList &list, Pick pick)
{
    for (auto it = list.begin(); it != list.end();) {
        if (pick(*it)) {
            // Traced before erase(), which destroys the entry; erase() returns the following one,
            // so the loop must not advance again.
            KM_TRACE << "Unset rescan error." << it->toString();
            it = list.erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace

void CRescanErrorList::unset(const CTask *task)
{
    KM_ASSERT_RETURN_VOID(task);
    rescanErrorListRemove(*this, [task](const CRescanErrorInfo &e) { return e.task == task; });
}

// One event can have entries for several paths, and all of them go; the task's entries with other
// hashes stay.
void CRescanErrorList::unset(const CTask *task, const QByteArray &eventMD5)
{
    KM_ASSERT_RETURN_VOID(task);
    KM_ASSERT_RETURN_VOID(!eventMD5.isEmpty());
    rescanErrorListRemove(
        *this, [task, &eventMD5](const CRescanErrorInfo &e) { return e.task == task && e.eventMD5 == eventMD5; });
}

void CRescanErrorList::unset(const CTask *task, const QString &pathAndName)
{
    KM_ASSERT_RETURN_VOID(task);
    KM_ASSERT_RETURN_VOID(!pathAndName.isEmpty());
    // Converted once up front so that entries are matched by CPath comparison, as in set(), and
    // not by raw text.
    const CPath path(pathAndName);
    rescanErrorListRemove(*this, [task, &path](const CRescanErrorInfo &e) { return e.task == task && e.path == path; });
}
