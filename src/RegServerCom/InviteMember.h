#pragma once

// One invitee candidate of a registration-server lookup, and the list the
// lookups fill and the signal hub carries; the answer of an invitee's
// e-mail lookup. Plain values; any thread.

#include <QList>
#include <QMetaType>
#include <QString>
#include <QtGlobal>

#include "db/RightMap.h"

class CUserAddress;
class QDebug;

class CInviteMember
{
public:
    // An invitee built from an address-book entry: its name, e-mail and
    // server, no flags, the given rights and an invitation e-mail wanted.
    static CInviteMember fromUserAddress(const CUserAddress &address, CRightMap::ERightFlags rights);

    // The candidate order: e-mail, then user name, both ignoring case.
    bool operator<(const CInviteMember &other) const;

    // Registration user name; empty for a candidate known only by e-mail.
    QString memberUserName;
    QString memberEMail;
    QString memberRegServerName;
    // Address flags; only the lowest bit (A_Invisible) is read.
    quint32 memberFlags = 0;
    CRightMap::ERightFlags memberRights;
    bool memberSendEmail = false;
};

using CInviteMemberList = QList<CInviteMember>;

// What the registration server answered when asked who is registered under
// the e-mail address of an invitee known only by that address
// (CRegServer::lookUpInviteeEmail). The question waits for the server, so it
// is asked before the invitation is queued: never inside the queue's
// database transaction, never on the main thread.
class CInviteeEmailLookup
{
public:
    bool asked = false;
    // -1 when the lookup failed, else the number of users found.
    qint32 found = 0;
    // The one user found (found 1); empty otherwise.
    QString userName;
    QString regServerName;
};

// "CInviteMember(<name>@<server> <e-mail> <rights>)".
QDebug operator<<(QDebug debug, const CInviteMember &member);

Q_DECLARE_METATYPE(CInviteMember)
Q_DECLARE_METATYPE(CInviteMemberList)
