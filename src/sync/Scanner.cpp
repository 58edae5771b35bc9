/*
 * Answers whether a scan may go on and keeps its latest outcome, which is reported through
 * exitProcessing().
 */
#include "sync/Scanner.h"

#include "core/Space.h"
#include "core/Task.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "misc/EnumToString.h"

CScanner::CScanner(CSpace *space, CTask *task)
    : m_Task(task)
    , m_Space(space)
{
}

CScanner::~CScanner() = default;

bool CScanner::isRunnable()
{
    if (m_Task)
        return m_Task->isRunnable(false, true);
    if (m_Space)
        return m_Space->isScannerRunnable();
    kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
    return false;
}

bool CScanner::exitProcessing(Status status, const CContext &context)
{
    // The context's effect is its pushed frame, which the log writer appends.
    Q_UNUSED(context)
    if (status != m_Status) {
        // A change back to Success is stored without a log line, and a repeated status changes
        // nothing: Success, Error, Error logs once.
        if (status != Success) {
            KM_LOG << qPrintable(QStringLiteral("Status changed from %1 to %2")
                                     .arg(statusToString(m_Status), statusToString(status)));
        }
        m_Status = status;
    }
    // The result follows the status passed in, so a caller can return it directly.
    return status == Success;
}

QString CScanner::statusToString(Status status)
{
    return enumToString<CScanner, Status>(status, "Status", false, true);
}
