/*
 * Turns an address-book entry into an invitee, orders invitees and prints them for the log. The
 * order looks at e-mail and user name alone, so two entries that differ just in case, server or
 * rights count as equal.
 */
#include "RegServerCom/InviteMember.h"

#include <QDebug>

#include "core/UserAddress.h"
#include "kernel/Global.h"

CInviteMember CInviteMember::fromUserAddress(const CUserAddress &address, CRightMap::ERightFlags rights)
{
    CInviteMember member;
    member.memberUserName = address.getUserRegName();
    member.memberEMail = address.getRegEmail();
    member.memberRegServerName = address.getRegServerName();
    member.memberFlags = 0;
    member.memberRights = rights;
    member.memberSendEmail = true;
    // An entry with neither name nor e-mail is reported, yet the member is still returned, so
    // callers get an invitee that names nobody.
    if (member.memberUserName.isEmpty() && member.memberEMail.isEmpty())
        kmPrintAssert("!member.memberUserName.isEmpty() || !member.memberEMail.isEmpty()", __FILE__, __LINE__,
            nullptr);
    return member;
}

bool CInviteMember::operator<(const CInviteMember &other) const
{
    const int byEmail = memberEMail.compare(other.memberEMail, Qt::CaseInsensitive);
    if (byEmail != 0)
        return byEmail < 0;
    return memberUserName.compare(other.memberUserName, Qt::CaseInsensitive) < 0;
}

QDebug operator<<(QDebug debug, const CInviteMember &member)
{
    // Restores the caller's stream settings on return, so nospace() does not leak into what is
    // printed next.
    QDebugStateSaver saver(debug);
    debug.nospace() << "CInviteMember(" << member.memberUserName << "@" << member.memberRegServerName << " "
                    << member.memberEMail << " " << int(member.memberRights) << ")";
    return debug;
}
