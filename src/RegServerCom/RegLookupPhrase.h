#pragma once

// Resolves a user name or e-mail address into invitee candidates by asking
// the registration servers. A short-lived object made for one lookup (the
// lookup task keeps one); runs on the calling thread.

#include <functional>

#include <QObject>
#include <QString>

#include "RegServerCom/InviteMember.h"
#include "kernel/Kernel.h"

class CPhrase;

// PENDING(RegServerCom): the lookup requests to the own and other registration servers; until then the answer a test scripts (code -2000, no network, without one), counted
class CRegLookupPhrase : public QObject, public CKernel
{
    Q_DISABLE_COPY(CRegLookupPhrase)

public:
    CRegLookupPhrase() = default;
    ~CRegLookupPhrase() override = default;

    // Appends the candidates found to `members`; 0 on success, else the
    // failing result code of the own registration server.
    int lookupPhrase(bool byEmail, QString phrase, CInviteMemberList &members, CPhrase &message);

    // The answer every lookup gives until reset: a code and candidates.
    struct Script
    {
        int code = -2000;
        CInviteMemberList candidates;
    };
    static void setScriptForTesting(const Script &script);
    // Answers for the next lookups, one each, before the script above.
    static void queueScriptForTesting(const Script &script);
    static void resetForTesting();
    static int lookupCountForTesting();
};
