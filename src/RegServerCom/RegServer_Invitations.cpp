#include "RegServerCom/RegServer.h"

#include "RegServerCom/Invitation.h"
#include "core/Space.h"
#include "misc/Path.h"

bool CRegServer::recordInvitationCall(const QString &call, const QString &arguments) const
{
    QMutexLocker locker(&m_InvitationMutex);
    m_Calls.append(arguments.isEmpty() ? call : call + QLatin1Char(' ') + arguments);
    auto it = m_FailingCalls.find(call);
    if (it == m_FailingCalls.end() || it.value() <= 0)
        return true;
    --it.value();
    return false;
}

QList<quint32> CRegServer::getInvitationIds() const
{
    QMutexLocker locker(&m_InvitationMutex);
    return m_Invitations.keys();
}

QList<quint32> CRegServer::getInvitationIdsNotCheckedForSettings() const
{
    QMutexLocker locker(&m_InvitationMutex);
    QList<quint32> ids;
    for (auto it = m_Invitations.constBegin(); it != m_Invitations.constEnd(); ++it) {
        if (!it.value()->isSettingsChecked())
            ids.append(it.key());
    }
    return ids;
}

QSharedPointer<CInvitation> CRegServer::getInvitationByID(quint32 id) const
{
    QMutexLocker locker(&m_InvitationMutex);
    return m_Invitations.value(id);
}

bool CRegServer::getInvitationBySpaceID(const QByteArray &globalSpaceID, QSharedPointer<CInvitation> &invitation) const
{
    QMutexLocker locker(&m_InvitationMutex);
    for (const QSharedPointer<CInvitation> &candidate : m_Invitations) {
        if (candidate->getSpaceGlobalID() == globalSpaceID) {
            invitation = candidate;
            return true;
        }
    }
    return false;
}

bool CRegServer::removeInvitation(unsigned int id, bool flag)
{
    if (!recordInvitationCall(QStringLiteral("removeInvitation"), QStringLiteral("%1 %2").arg(id).arg(flag)))
        return false;
    QMutexLocker locker(&m_InvitationMutex);
    return m_Invitations.remove(id) > 0;
}

bool CRegServer::checkAndUpdateSpaceSettings(quint32 id)
{
    if (!recordInvitationCall(QStringLiteral("checkAndUpdateSpaceSettings"), QString::number(id)))
        return false;
    QMutexLocker locker(&m_InvitationMutex);
    const QSharedPointer<CInvitation> invitation = m_Invitations.value(id);
    if (!invitation)
        return false;
    invitation->setSettingsChecked(true);
    return true;
}

bool CRegServer::acceptInvitation(QSharedPointer<CInvitation> invitation, QString name, CPath path,
    CPath backupPath, COptional<bool> offlineAvailable, COptional<bool> mountVirtual, quint32 &spaceID,
    QString &errorText)
{
    Q_UNUSED(name)
    Q_UNUSED(path)
    Q_UNUSED(backupPath)
    Q_UNUSED(offlineAvailable)
    Q_UNUSED(mountVirtual)
    spaceID = 0;
    const QString id = invitation ? QString::number(invitation->getID()) : QStringLiteral("null");
    if (!recordInvitationCall(QStringLiteral("acceptInvitation"), id)) {
        errorText = QStringLiteral("The invitation could not be accepted.");
        return false;
    }
    return true;
}

bool CRegServer::sendSpaceDeleted(QSharedPointer<CSpace> space, QString userName, QString regServer)
{
    return recordInvitationCall(QStringLiteral("sendSpaceDeleted"),
        QStringLiteral("%1 %2@%3").arg(space ? space->getSpaceID() : 0).arg(userName, regServer));
}

bool CRegServer::sendKickUser(
    quint32 spaceID, quint32 userID, CSpaceUser::UStatus &status, QString &errorText, bool flag)
{
    Q_UNUSED(status)
    if (!recordInvitationCall(QStringLiteral("sendKickUser"), QStringLiteral("%1 %2 %3").arg(spaceID).arg(userID).arg(flag))) {
        errorText = QStringLiteral("The member could not be removed.");
        return false;
    }
    return true;
}

void CRegServer::setInvitationsForTesting(const QList<QSharedPointer<CInvitation>> &invitations)
{
    QMutexLocker locker(&m_InvitationMutex);
    m_Invitations.clear();
    for (const QSharedPointer<CInvitation> &invitation : invitations)
        m_Invitations.insert(invitation->getID(), invitation);
}

void CRegServer::setCallFailsForTesting(const QString &call, int times)
{
    QMutexLocker locker(&m_InvitationMutex);
    m_FailingCalls.insert(call, times);
}

QStringList CRegServer::takeCallsForTesting()
{
    QMutexLocker locker(&m_InvitationMutex);
    QStringList calls;
    calls.swap(m_Calls);
    return calls;
}
