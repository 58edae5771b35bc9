#pragma once

#include <functional>

#include <QList>
#include <QObject>
#include <QPair>
#include <QString>

#include "RegServerCom/InviteMember.h"
#include "core/UserAddress.h"
#include "kernel/Phrase.h"
#include "misc/Cont.h"

// One user search of the JSON API (findUser, and inviteMember for invitees
// named by a name): answers from the local address book when it holds the
// name with an e-mail, otherwise queues the text for the invitee lookup task
// of the registration client and waits for the report the task announces on
// the signal hub (doInviteUserSearchDone). The report of another text, or
// one after this search delivered, is ignored, so several searches may wait
// side by side.
//
// Made by the continuation search() returns, each time it runs, on the main
// thread; the object belongs to the `parent` given there (the holder of the
// request's bounded wait), so it goes with the request or at the wait's
// deadline, and deletes itself once it has delivered its one result.
class CFindOrSearchUser : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(CFindOrSearchUser)

public:
    // A message whose phrase ID is not 0 when the search failed, else the
    // entries found (address-book entries, or lookup results with ID 0).
    using Result = QPair<CPhrase, QList<CUserAddress>>;
    using Callback = std::function<void(Result)>;

    // Runs one search for `text` each time it runs; `context` guards the
    // delivery and is the new search object's parent.
    static Cont<Result> search(const QString &text, QObject *context);

    // Starts the search at once; `callback` may be called inside.
    CFindOrSearchUser(const QString &text, Callback callback, QObject *parent);
    ~CFindOrSearchUser() override;

    // Search objects alive now, for tests.
    static int liveCountForTesting();

public slots:
    void onInviteUserSearchDone(QString value, CPhrase message, CInviteMemberList members);

private:
    // Hands the result on once and schedules the object's deletion.
    void deliver(const Result &result);

    const QString m_Text;
    Callback m_Callback;
};
