#include "RegServerCom/InviteMember.h"

#include "core/UserAddress.h"

CInviteMember CInviteMember::fromUserAddress(const CUserAddress &address, CRightMap::ERightFlags rights)
{
    CInviteMember member;
    member.memberUserName = address.getUserRegName();
    member.memberEMail = address.getRegEmail();
    member.memberRegServerName = address.getRegServerName();
    member.memberFlags = quint32(int(address.getFlags()));
    member.memberRights = rights;
    return member;
}
