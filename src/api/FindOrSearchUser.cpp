/*
 * Resolves one text to a list of users, from the local address book where possible and otherwise
 * through a queued lookup answered by a broadcast signal. The constructor picks the path; both end
 * in deliver(). That method empties the callback, and the empty callback is what marks the search
 * as answered when another report comes in. A static counter follows construction and destruction.
 */
#include "api/FindOrSearchUser.h"

#include "RegServerCom/RegServer.h"
#include "core/SwitchBoard.h"
#include "core/UserManager.h"
#include "kernel/Global.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"

namespace {

// Main thread only, like the searches.
int g_FindOrSearchUserLive = 0;

} // namespace

Cont<CFindOrSearchUser::Result> CFindOrSearchUser::search(const QString &text, QObject *context)
{
    const QPointer<QObject> parent(context);
    return Cont<Result>(context, [text, parent](Cont<Result>::Callback callback) {
        // The chain may run after its context has gone; then no search is started and nothing is
        // delivered.
        if (!parent)
            return;
        new CFindOrSearchUser(text, callback, parent.data());
    });
}

CFindOrSearchUser::CFindOrSearchUser(const QString &text, Callback callback, QObject *parent)
    : QObject(parent)
    , m_Text(text.trimmed())
    , m_Callback(std::move(callback))
{
    ++g_FindOrSearchUserLive;
    if (m_Text.isEmpty()) {
        // The API answers blank texts before it searches; a blank text
        // would match no report, so it finds nobody at once.
        kmPrintAssert("!query.isEmpty()", __FILE__, __LINE__, nullptr);
        // Delivering inside the constructor works because deliver() only schedules the deletion,
        // so the object outlives its own construction.
        deliver(Result());
        return;
    }
    if (!CUserAddress::isEmailAddress(m_Text)) {
        CUserManager *users = CKernel::sUserManager();
        const CUserAddress known = users ? users->getAddress(m_Text) : CUserAddress();
        // An entry without an e-mail does not settle the search, which then goes on to the lookup.
        // E-mail addresses skip the address book altogether.
        if (known.getAddressID() != 0 && !known.getRegEmail().isEmpty()) {
            deliver(Result(CPhrase(), QList<CUserAddress> {known}));
            return;
        }
    }
    CSwitchBoard *board = CSwitchBoard::instance();
    // Connected before the text is queued, so the report cannot come too early to be heard.
    const bool connect_result = board
        && bool(connect(board, &CSwitchBoard::doInviteUserSearchDone, this,
            &CFindOrSearchUser::onInviteUserSearchDone));
    KM_ASSERT_MSG(connect_result, "connect_result");
    CRegServer *regServer = CKernel::sRegServer();
    if (regServer)
        regServer->addSearchValue(m_Text);
}

CFindOrSearchUser::~CFindOrSearchUser()
{
    --g_FindOrSearchUserLive;
}

int CFindOrSearchUser::liveCountForTesting()
{
    return g_FindOrSearchUserLive;
}

void CFindOrSearchUser::onInviteUserSearchDone(QString value, CPhrase message, CInviteMemberList members)
{
    // Reports reach every waiting search. The comparison is exact and uses the trimmed text, the
    // same one that was queued.
    if (value != m_Text || !m_Callback)
        return;
    QList<CUserAddress> addresses;
    addresses.reserve(members.size());
    for (const CInviteMember &member : members) {
        CUserAddress address;
        const CUserAddress::AFlags flags(int(member.memberFlags));
        address.setAddressDetails(
            0, member.memberUserName, member.memberRegServerName, member.memberEMail, QString(), &flags);
        addresses.append(address);
    }
    deliver(Result(message, addresses));
}

void CFindOrSearchUser::deliver(const Result &result)
{
    // The member is emptied before the call, so a report raised from within the callback finds the
    // search already answered.
    const Callback callback = m_Callback;
    m_Callback = nullptr;
    if (CSwitchBoard::exists())
        QObject::disconnect(CSwitchBoard::instance(), nullptr, this, nullptr);
    // Later: the callback may run the rest of the request from inside this
    // object's slot.
    deleteLater();
    if (callback)
        callback(result);
}
