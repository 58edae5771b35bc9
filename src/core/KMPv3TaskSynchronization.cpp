/*
 * Keeps a task's name as the record ID and its log position as the value, and converts between
 * names and the Task enum. Both directions rest on the one constant SpaceTrashTask, so a second
 * task needs changes in isKnownTask(), task() and taskToString() together.
 */
#include "core/KMPv3TaskSynchronization.h"

#include "kernel/Global.h"

const QString CKMPv3TaskSynchronization::SpaceTrashTask = QStringLiteral("SpaceTrashTask");

CKMPv3TaskSynchronization::CKMPv3TaskSynchronization(const QString &id, const QString &logPos)
    : CKMPv3SpaceMeta(id)
    , m_Value(logPos)
{
    KM_ASSERT(isKnownTask(id));
    KM_ASSERT(!logPos.isEmpty());
}

CKMPv3TaskSynchronization::~CKMPv3TaskSynchronization() = default;

CKMPv3TaskSynchronization::Task CKMPv3TaskSynchronization::task(const QString &name)
{
    return isKnownTask(name) ? SpaceTrash : UnknownTask;
}

QString CKMPv3TaskSynchronization::taskToString(Task task)
{
    return task == SpaceTrash ? SpaceTrashTask : QString();
}

bool CKMPv3TaskSynchronization::isKnownTask(const QString &name)
{
    return name == SpaceTrashTask;
}

QByteArray CKMPv3TaskSynchronization::toXML() const
{
    return writeSettingDocument(m_Value);
}

bool CKMPv3TaskSynchronization::fromXML(const QByteArray &xml)
{
    return readSettingDocument(xml, m_Value);
}
