#include "RegServerCom/InviteUserLookupTask.h"

#include "RegServerCom/RegLookupPhrase.h"
#include "RegServerCom/RegServer.h"
#include "core/SwitchBoard.h"
#include "core/UserAddress.h"
#include "core/UserManager.h"
#include "kernel/Global.h"
#include "misc/RegResult.h"

namespace {

// A task that may not run asks again after this pause instead of spinning.
const quint64 kInviteUserLookupNotRunnableMs = 1000;
// The pause before the values of the retry list are looked up again.
const quint64 kInviteUserLookupRetryMs = 1000;

bool inviteUserLookupIsRetryable(int result)
{
    return result == CRegResult::InvalidReply || result == CRegResult::InternalError;
}

} // namespace

CInviteUserLookupTask::CInviteUserLookupTask(CRegServer *owner)
    : CTask(TaskInviteUserLookup, QStringLiteral("CInviteUserLookupTask"), QString(), -1)
    , m_Owner(owner)
    , m_Lookup(new CRegLookupPhrase)
{
    const bool connect_result = bool(connect(this, &CInviteUserLookupTask::doInviteUserSearchDone,
        CSwitchBoard::instance(), &CSwitchBoard::doInviteUserSearchDone, Qt::QueuedConnection));
    KM_ASSERT_MSG(connect_result, "connect_result");
}

CInviteUserLookupTask::~CInviteUserLookupTask() = default;

void CInviteUserLookupTask::performTask()
{
    if (!m_Owner)
        return;
    bool taken = false;
    forever {
        QString value;
        if (!m_Owner->getSearchValue(value)) {
            if (!taken) {
                if (m_Owner->searchValueScheduleRetries())
                    schedule(kInviteUserLookupRetryMs);
            } else {
                scheduleAsap(false);
            }
            return;
        }
        if (!isRunnable(false, true)) {
            // The value stays at the head for the next run.
            schedule(kInviteUserLookupNotRunnableMs);
            return;
        }
        taken = true;

        CInviteMemberList members;
        CPhrase message;
        int result = m_Lookup->lookupPhrase(false, value, members, message);
        bool retryable = inviteUserLookupIsRetryable(result);
        if (result == CRegResult::Success && message.phraseID == KMPhraseIDNone && members.isEmpty()
            && CUserAddress::isEmailAddress(value)) {
            // An address the servers do not know may still belong to a
            // user of the address book: look that user up by name.
            CUserManager *users = sUserManager();
            const CUserAddress known = users ? users->getAddressByEmail(value) : CUserAddress();
            if (!known.getUserRegName().isEmpty()) {
                result = m_Lookup->lookupPhrase(false, known.getUserRegName(), members, message);
                retryable = inviteUserLookupIsRetryable(result);
            } else {
                retryable = false;
            }
        }
        if (retryable && m_Owner->searchValueRetry())
            continue;
        m_Owner->searchValueComplete();
        emit doInviteUserSearchDone(value, message, members);
    }
}
