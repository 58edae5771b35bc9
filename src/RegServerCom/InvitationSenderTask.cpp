/*
 * Empties the registration service's queue of outgoing messages, one job per pass of the loop in
 * performTask. Each pass asks for the job behind the last ID handled, drops an invitation whose
 * Space is missing, and checks the runnable state and the connection before the message sends
 * itself. A job leaves the queue only through invitationJobDone, so a pass that ends early or
 * skips ahead keeps it for a later run.
 */
#include "RegServerCom/InvitationSenderTask.h"

#include <QSharedPointer>

#include "RegServerCom/RegServer.h"
#include "RegServerCom/RegServerMessage.h"
#include "core/NetworkState.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"

namespace {

// An invitation waits for its Space's owner to be known.
const quint64 kInvitationSenderNoOwnerMs = 30000;
const quint64 kInvitationSenderOfflineMs = 10000;
// After a failed send: 5 min.
const quint64 kInvitationSenderFailedMs = 300000;

} // namespace

CInvitationSenderTask::CInvitationSenderTask(CRegServer *owner)
    : CRegServerTask(TaskInvitationSender, QStringLiteral("CInvitationSenderTask"), owner)
{
}

CInvitationSenderTask::~CInvitationSenderTask() = default;

bool CInvitationSenderTask::isRunnable(bool checkExpiry, bool calledFromPerform) const
{
    // The base check comes first, so the service is not asked when the task itself may not run.
    if (!CTask::isRunnable(checkExpiry, calledFromPerform))
        return false;
    if (!getOwner()) {
        kmPrintAssert("m_RegServer", __FILE__, __LINE__, nullptr);
        return false;
    }
    return getOwner()->isSendInvitationRunnable();
}

void CInvitationSenderTask::performTask()
{
    CRegServer *regServer = getOwner();
    if (!regServer) {
        kmPrintAssert("m_RegServer", __FILE__, __LINE__, nullptr);
        return;
    }
    // ID 0 starts at the head of the queue; from then on the ID marks the last row handled in this
    // run.
    unsigned int lastID = 0;
    // Holds the result of the last send in this run; jobs dropped or skipped afterwards do not
    // reset it.
    bool lastSent = false;
    forever {
        unsigned int unreadableID = 0;
        const QSharedPointer<CRegServerMessage> job = regServer->getCurrentInvitationJob(lastID, unreadableID);
        if (!job) {
            if (unreadableID != 0) {
                KM_CRITICAL << "Left unreadable RegServerMessage in the queue. ID:" << unreadableID;
                // Stepping past the row is needed, or the next pass would meet the same unreadable
                // row again and never end.
                lastID = unreadableID;
                continue;
            }
            if (lastSent && isRunnable(false, true))
                scheduleAsap(false);
            return;
        }
        const unsigned int id = job->getMessageID();
        lastID = id;
        const int type = int(job->getMessageType());

        // These checks come before the runnable check: invitations that can
        // never be sent go even while nothing may be sent.
        if (job->getMessageType() == CRegServerMessage::MT_Invitation) {
            const quint32 spaceID = job->getSpaceID();
            if (spaceID == 0) {
                KM_CRITICAL << "Missing SpaceID in invitation message. ID:" << id << "Type:" << type;
                regServer->invitationJobDone(id);
                continue;
            }
            CSpaceManager *spaces = sSpaceManager();
            // Without a Space manager nothing can be said about the Space, so the job stays queued
            // rather than being dropped.
            if (!spaces)
                return;
            const QSharedPointer<CSpace> space = KM_GET_SPACE(spaces, spaceID, CSpace::LK_None);
            if (!space) {
                KM_CRITICAL << "Failed to get space with SpaceID. Space:" << spaceID << "ID:" << id
                            << "Type:" << type;
                regServer->invitationJobDone(id);
                continue;
            }
            if (space->getSpaceOwner() == 0) {
                // The job keeps its row, and since lastID already points to it, the loop goes on
                // with the jobs behind it.
                schedule(kInvitationSenderNoOwnerMs);
                continue;
            }
        }

        if (!isRunnable(false, true)) {
            if (isRunnable(false, true))
                scheduleAsap(false);
            return;
        }
        if (!CNetworkState::exists() || CNetworkState::instance()->getRegServerState() != CNetworkState::NS_Online) {
            schedule(kInvitationSenderOfflineMs);
            return;
        }
        lastSent = job->send();
        if (!lastSent) {
            schedule(kInvitationSenderFailedMs);
            return;
        }
        regServer->invitationJobDone(id);
    }
}
