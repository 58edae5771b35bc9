#pragma once

// Resolves a user name, an e-mail address or a line holding addresses into
// invitee candidates by asking the own registration server and the other
// registration servers it names. Candidates already in the address book
// have their e-mail and server brought up to date there. A short-lived
// object made for one lookup (the lookup task keeps one); runs on the
// calling thread and blocks it for the requests.
//
// Other registration servers are outside parties: what they answer becomes
// candidates or the message, never a change to this device's registration.

#include <QObject>
#include <QString>
#include <QStringList>

#include "RegServerCom/InviteMember.h"
#include "kernel/Kernel.h"

class CPhrase;
class CXMLReader;

class CRegLookupPhrase : public QObject, public CKernel
{
    Q_DISABLE_COPY(CRegLookupPhrase)

public:
    CRegLookupPhrase() = default;
    ~CRegLookupPhrase() override = default;

    // Appends the candidates found to `members` and sets `message` to a
    // failure or warning text (cleared first); 0, or the failing result
    // code of the own registration server. `byEmail` asks with the e-mail
    // lookup command instead of the general search.
    int lookupPhrase(bool byEmail, QString phrase, CInviteMemberList &members, CPhrase &message);
    // Asks one other server; false when its failure stops further asking
    // (`message` then says why). An access refusal (-1013) only adds the
    // server to `deniedServers`.
    bool addEndUsersFromServer(bool byEmail, QString regServerName, QString phrase, CPhrase &message,
        CInviteMemberList &members, QStringList &deniedServers);
    // Takes the users of a search reply as candidates of that server; the
    // number of user entries the reply held. Writes the users' backup when
    // the address book changed.
    int addEndUsers(QString regServerName, CXMLReader &reply, CInviteMemberList &members);
    // Adds one candidate (the list stays in candidate order) and brings an
    // existing address-book entry of that user name up to date; unknown
    // users are not added to the address book. True when it changed.
    bool addEndUser(CInviteMember member, CInviteMemberList &members);

    // The e-mail search texts a phrase yields after itself (see the .cpp).
    static QStringList deriveEmailTexts(const QString &phrase);

    // Test seam for the callers of lookups (Space creation, user lookup,
    // login by e-mail): once a script is set, queued or reset, every lookup
    // of the process answers from it instead of asking the servers.
    struct Script
    {
        int code = -2000;
        CInviteMemberList candidates;
    };
    // The answer every scripted lookup gives.
    static void setScriptForTesting(const Script &script);
    // Answers for the next lookups, one each, before the script above.
    static void queueScriptForTesting(const Script &script);
    // Scripted again with the default answer (-2000, nobody), the queue
    // and the count cleared.
    static void resetForTesting();
    // The lookups made so far, scripted or not.
    static int lookupCountForTesting();

private:
    // The other servers of one search text: asked in order (step of
    // lookupPhrase).
    void askOtherServers(bool byEmail, const QStringList &names, const QString &ownServer, const QString &text,
        CInviteMemberList &members, CPhrase &message);
};
