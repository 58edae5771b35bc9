#pragma once

// One invitee candidate of a registration-server lookup, and the list the
// lookups fill and the signal hub carries.

#include <QList>
#include <QMetaType>
#include <QString>
#include <QtGlobal>

#include "core/RightMap.h"

class CUserAddress;

// PENDING(RegServerCom): the ordering of candidates and the lookup task that fills them
class CInviteMember
{
public:
    // An invitee built from an address-book entry.
    static CInviteMember fromUserAddress(const CUserAddress &address, CRightMap::ERightFlags rights);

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

Q_DECLARE_METATYPE(CInviteMember)
Q_DECLARE_METATYPE(CInviteMemberList)
