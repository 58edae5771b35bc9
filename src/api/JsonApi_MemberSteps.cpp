// The working steps of the JSON functions on members, servers, inboxes and
// the Space list: each takes what the function looked up or waited for and
// builds the JSON result, or passes a value on to the next step. Main thread.

#include "api/JsonApi.h"

#include <QCoreApplication>
#include <QMap>
#include <QStringList>

#include "RegServerCom/InviteMember.h"
#include "RegServerCom/RegServer.h"
#include "api/FileView.h"
#include "api/VariantConverter.h"
#include "core/Server.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SpaceUser.h"
#include "core/UserAddress.h"
#include "db/DBInbox.h"
#include "kernel/Global.h"
#include "transfer/ServerTest.h"

namespace {

// Invitations share the ID space of Spaces: the top bit marks them.
constexpr unsigned int kMemberStepsInvitationBit = 0x80000000u;

QString memberStepsTr(const char *text)
{
    return QCoreApplication::translate("CJsonApi", text);
}

bool memberStepsLookupFailed(const CJsonApi::UserLookupResult &lookup)
{
    return lookup.first.phraseID != KMPhraseIDNone;
}

// Page size of the server log for WebDAV servers, which list it in pages.
constexpr quint32 kMemberStepsDavLogPageSize = 2000;

// Queues the invitations in order, an invitee known only by e-mail with the
// registration server's answer for its address; the first that fails ends
// it, the ones before it stay queued. False when one failed.
bool memberStepsQueueInvitations(const CJsonApi::InviteOne &inviteOne, unsigned int spaceId,
    const QList<CInviteMember> &members, const QMap<QString, CInviteeEmailLookup> &emailAnswers,
    const QString &text, const QString &password)
{
    for (const CInviteMember &member : members) {
        const CInviteeEmailLookup answer
            = member.memberUserName.isEmpty() ? emailAnswers.value(member.memberEMail) : CInviteeEmailLookup();
        if (!inviteOne(spaceId, member, answer, text, password))
            return false;
    }
    return true;
}

} // namespace

Cont<QVariant> CJsonApi::getSpaceMemberIdsStep(QList<QSharedPointer<CSpaceUser>> members)
{
    QVariantList ids;
    for (const QSharedPointer<CSpaceUser> &member : members)
        ids << (member ? member->getAddressID() : 0u);
    return pure(QVariant(ids));
}

Cont<QVariant> CJsonApi::getSpaceMembersStep(
    unsigned int spaceID, QList<QSharedPointer<CSpaceUser>> members)
{
    CSpaceManager *manager = sSpaceManager();
    const CSpaceUnlockingPointer space(
        manager ? KM_GET_SPACE(manager, spaceID, CSpace::LK_Read) : QSharedPointer<CSpace>());
    QVariantList list;
    for (const QSharedPointer<CSpaceUser> &member : members)
        list << CVariantConverter::memberToVariant(space.get(), member);
    return pure(QVariant(list));
}

Cont<CTransferUrl> CJsonApi::serverTestedStep(int testResult, QString resultText, CTransferUrl url)
{
    if (testResult == CServerTest::Succeeded)
        return pure(url);
    return jsonErrorCont<CTransferUrl>(AE_UnknownError, resultText);
}

Cont<QVariant> CJsonApi::addServerStep(QString name, QString type, CTransferUrl url)
{
    CSpaceManager *manager = sSpaceManager();
    const quint32 logPageSize = type == QLatin1String("WebDAV") ? kMemberStepsDavLogPageSize : 0;
    quint32 serverID = 0;
    const bool created = manager && manager->createServer(serverID, name, url, logPageSize);
    QVariantMap result = boolToVariant(created).toMap();
    if (serverID != 0)
        result.insert(QStringLiteral("id"), serverID);
    return writeVariantResultVariant(result);
}

Cont<QVariant> CJsonApi::editServerStep(unsigned int serverID, CTransferUrl url)
{
    CSpaceManager *manager = sSpaceManager();
    CServerUnlockingPointer server = manager ? KM_GET_SERVER(manager, serverID) : CServerUnlockingPointer();
    if (!server) {
        // Deleted since the function checked the ID: nothing to change.
        kmPrintAssert("server", __FILE__, __LINE__, nullptr);
        return writeVariantResultVariant(boolToVariant(false));
    }
    const bool changed = server->setServerURL(url, true);
    server.clear();
    return writeVariantResultVariant(boolToVariant(changed));
}

Cont<QVariant> CJsonApi::createInboxStep(QByteArray inboxGlobalID)
{
    const CDBInbox inbox = CDBInbox::getEntryByGlobalID(inboxGlobalID);
    QVariantMap result = boolToVariant(true).toMap();
    result.insert(QStringLiteral("inbox"), inboxToVariant(inbox, false));
    return pure(QVariant(result));
}

Cont<QVariant> CJsonApi::inboxChangedStep()
{
    return pure(boolToVariant(true));
}

Cont<QVariant> CJsonApi::getSpacesStep()
{
    QVariantList list;
    CSpaceManager *manager = sSpaceManager();
    if (manager) {
        const QSet<quint32> ids = manager->getAllSpaceIDs();
        for (const quint32 id : ids)
            list << spaceToVariant(id);
    }
    CRegServer *regServer = sRegServer();
    if (regServer) {
        for (const quint32 id : regServer->getInvitationIds())
            list << spaceToVariant(id | kMemberStepsInvitationBit);
    }
    return pure(QVariant(list));
}

Cont<QVariant> CJsonApi::findUserStep(UserLookupResult lookup)
{
    if (memberStepsLookupFailed(lookup))
        return pure(QVariant(jsonError(AE_InternalError, lookup.first.toString())));
    QVariantList list;
    for (const CUserAddress &address : lookup.second)
        list << addressToVariant(address);
    return pure(QVariant(list));
}

Cont<CInviteMember> CJsonApi::findUnknownUserLookedUpStep(
    QString text, CRightMap::ERightFlags rights, UserLookupResult lookup)
{
    if (memberStepsLookupFailed(lookup))
        return jsonErrorCont<CInviteMember>(AE_InternalError, lookup.first.toString());
    if (lookup.second.size() == 1) {
        CInviteMember member = CInviteMember::fromUserAddress(lookup.second.first(), rights);
        member.memberSendEmail = true;
        return pure(member);
    }
    // Several entries for one name are as good as none, unless the text is
    // an e-mail address the invitation can go to.
    if (CUserAddress::isEmailAddress(text)) {
        CInviteMember member;
        member.memberEMail = text;
        member.memberRights = rights;
        member.memberSendEmail = true;
        return pure(member);
    }
    return jsonErrorCont<CInviteMember>(AE_UnknownUser, memberStepsTr("User %1 unknown").arg(text));
}

Cont<CInviteMember> CJsonApi::findUnknownUserSendEmailStep(
    QVariantMap invitee, CInviteMember member)
{
    const QString key = QStringLiteral("sendEmail");
    if (invitee.contains(key))
        member.memberSendEmail = invitee.value(key).toBool();
    return pure(member);
}

Cont<QVariant> CJsonApi::inviteMembersStep(unsigned int spaceId, QList<QVariantMap> known,
    QList<QVariantMap> others, QString text, QString password)
{
    return inviteMembersStepWith([this](QVariantMap invitee) { return findKnownUser(invitee); },
        [this](QVariantMap invitee) { return findUnknownUser(invitee); },
        [](QString email) {
            CRegServer *regServer = sRegServer();
            CInviteeEmailLookup failed;
            failed.asked = true;
            failed.found = -1;
            return regServer ? regServer->lookUpInviteeEmail(email) : failed;
        },
        &CJsonApi::inviteOneMember, spaceId, known, others, text, password);
}

Cont<QVariant> CJsonApi::inviteMembersStepWith(InviteeLookup findKnown, InviteeLookup findOther,
    EmailLookup lookUpEmail, InviteOne inviteOne, unsigned int spaceId, QList<QVariantMap> known,
    QList<QVariantMap> others, QString text, QString password)
{
    return mapM<Cont, QList>(findKnown, known) >>=
        [this, findOther, lookUpEmail, inviteOne, others, spaceId, text, password](
            QList<CInviteMember> knownMembers) {
            return mapM<Cont, QList>(findOther, others) >>=
                [this, lookUpEmail, inviteOne, knownMembers, spaceId, text, password](
                    QList<CInviteMember> otherMembers) {
                    // An invitee without an account is reached only by store
                    // and forward or e-mail, which carry the Space key and go
                    // out only under a password: asked for before anything
                    // is looked up or queued.
                    const QList<CInviteMember> members = knownMembers + otherMembers;
                    if (password.isEmpty()) {
                        for (const CInviteMember &member : members) {
                            if (member.memberUserName.isEmpty())
                                return jsonErrorCont<QVariant>(AE_MissingParameter,
                                    memberStepsTr("Missing Parameter: '%1'").arg(QStringLiteral("password")));
                        }
                    }
                    return inviteMembersQueueStep(lookUpEmail, inviteOne, spaceId, members, text, password);
                };
        };
}

Cont<QVariant> CJsonApi::inviteMembersQueueStep(EmailLookup lookUpEmail, InviteOne inviteOne, unsigned int spaceId,
    QList<CInviteMember> members, QString text, QString password)
{
    // Error 1 when an invitation could not be queued; the ones before it
    // stay queued.
    const auto answered = [this](bool queued) -> Cont<QVariant> {
        if (!queued)
            return jsonErrorCont<QVariant>(AE_InternalError, memberStepsTr("Failed to invite member"));
        return pure(boolToVariant(true));
    };
    QStringList emails;
    for (const CInviteMember &member : qAsConst(members)) {
        if (member.memberUserName.isEmpty() && !emails.contains(member.memberEMail))
            emails << member.memberEMail;
    }
    if (emails.isEmpty())
        return answered(memberStepsQueueInvitations(inviteOne, spaceId, members, {}, text, password));

    // The questions wait for the server: on the exchange thread in this
    // request's turn, holding no lock; the invitations are queued back on
    // the main thread, each in its own transaction, which finds the Space
    // as it is by then.
    return withRegistrationTurn([lookUpEmail, inviteOne, spaceId, members, emails, text, password] {
        QMap<QString, CInviteeEmailLookup> answers;
        for (const QString &email : emails)
            answers.insert(email, lookUpEmail(email));
        return RegistrationAnswer([inviteOne, spaceId, members, answers, text, password](CJsonApi *api) {
            // Asked already: the invitations go out whoever waits for them.
            const bool queued = memberStepsQueueInvitations(inviteOne, spaceId, members, answers, text, password);
            return api ? QVariant(queued) : QVariant();
        });
    }) >>= [answered](QVariant queued) -> Cont<QVariant> {
        return answered(queued.toBool());
    };
}
