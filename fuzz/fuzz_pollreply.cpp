// Registration-server poll replies and received invitation documents from
// outside. The first byte picks the reader, the rest is its text:
//   even: a getMessage reply as the poller reads it before applying
//         anything. A reply that is no registration-server document leaves
//         the result untouched; one that is carries a message only with
//         both its ID and its text, and a result code the server can give.
//   odd:  an invitation document as the store takes it in. A refused
//         document leaves the invitation exactly as it was; an accepted one
//         is kept as given, and every getter and the password opening run
//         on it (an opening that fails changes nothing).
// No crash, no endless loop (libFuzzer's timeout).

#include <cstddef>
#include <cstdint>

#include "FuzzSupport.h"
#include "RegServerCom/Invitation.h"
#include "RegServerCom/RegServerPollerTask.h"

namespace {

const char kFuzzPollReplyKnownDocument[]
    = "<?xml version=\"1.0\"?><document><Command>100</Command><SpaceURL>dav://h/s</SpaceURL>"
      "<SpaceKey>a2V5</SpaceKey><SpaceRights>7</SpaceRights><GlobalSpaceID>G1</GlobalSpaceID></document>";

void fuzzPollReplyReply(const QString &text, const QString &detail)
{
    CRegPollReply read;
    read.regServer = QStringLiteral("untouched");
    read.messageID = 4242;
    if (!CRegServerPollerTask::parsePollReply(text, read)) {
        kmFuzzCheck(read.regServer == QLatin1String("untouched") && read.messageID == 4242 && read.message.isEmpty(),
            "a refused reply stores nothing", detail);
        return;
    }
    kmFuzzCheck(text.contains(QLatin1String("<kavrimond>")), "only a registration-server document is read", detail);
    kmFuzzCheck((read.messageID == 0) == read.message.isEmpty(), "a message has its ID and its text", detail);
    kmFuzzCheck(int(read.code) <= 0, "a result code is success or a failure", detail);
}

void fuzzPollReplyInvitation(const QString &text, const QString &detail)
{
    CInvitation invitation;
    kmFuzzCheck(invitation.setInvitationDetails(QString::fromLatin1(kFuzzPollReplyKnownDocument)),
        "the known document is taken in", detail);
    const QString before = invitation.getInvitationText();
    if (!invitation.setInvitationDetails(text)) {
        kmFuzzCheck(invitation.getInvitationText() == before && invitation.getType() == 100
                && invitation.getSpaceUrlText() == QLatin1String("dav://h/s")
                && invitation.getSpaceKeyText() == QLatin1String("a2V5") && invitation.getRightsText() == QLatin1String("7")
                && invitation.getSpaceGlobalID() == "G1",
            "a refused document leaves the invitation as it was", detail);
        return;
    }
    kmFuzzCheck(invitation.getInvitationText() == text, "an accepted document is kept as given", detail);
    invitation.getSpaceName();
    invitation.getSpaceGlobalID();
    invitation.getInvitorDisplayName();
    invitation.getRegServerName();
    invitation.getInvitationTime();
    invitation.getComment();
    invitation.getFileCount();
    invitation.getSize();
    invitation.getOwnerName();
    invitation.getLogPageSize();
    invitation.getServerFlags();
    invitation.getCreationTime();
    invitation.getVersionCount();
    invitation.getSpaceOrigName();
    invitation.getGlobalServerID();
    invitation.getCreatorUserName();
    invitation.getCreatorRegServer();
    const int type = invitation.getType();
    const QString url = invitation.getSpaceUrlText();
    const QString key = invitation.getSpaceKeyText();
    const QString rights = invitation.getRightsText();
    if (!invitation.decryptMessage(QStringLiteral("fuzz-password"))) {
        kmFuzzCheck(invitation.getType() == type && invitation.getSpaceUrlText() == url
                && invitation.getSpaceKeyText() == key && invitation.getRightsText() == rights,
            "a failed opening changes nothing", detail);
    } else if (type == CInvitation::INV_TYPE_PASSWORD) {
        kmFuzzCheck(invitation.getType() == CInvitation::INV_TYPE_INVITE, "an opened invitation is a plain one", detail);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kmFuzzInitialize();
    if (size < 1 || size > 128 * 1024)
        return 0;
    const QByteArray bytes(reinterpret_cast<const char *>(data) + 1, int(size - 1));
    const QString text = QString::fromUtf8(bytes);
    const QString detail = QString::fromLatin1(bytes.left(256).toHex());
    if ((data[0] & 1) == 0)
        fuzzPollReplyReply(text, detail);
    else
        fuzzPollReplyInvitation(text, detail);
    return 0;
}
