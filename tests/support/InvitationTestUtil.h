#pragma once

#include <QList>
#include <QPair>
#include <QSharedPointer>
#include <QString>

class CInvitation;

// Invitations as the registration-server client hands them over: an
// invitation document taken in with CInvitation::setInvitationDetails.
namespace InvitationTestUtil {

// Element tag and text, written in the given order.
using Elements = QList<QPair<QString, QString>>;

// The document: XML declaration, <document distributor="Kvx"
// version="1.0">, the elements (texts escaped), </document>.
QString document(const Elements &elements);

// A plain invitation (Command 100) with the Space URL, key and rights and
// the other elements; the row ID set. Null (and a failed check logged as a
// warning) when the document is refused.
QSharedPointer<CInvitation> invitation(const QString &spaceUrl, const QString &spaceKey, const QString &rights,
    const Elements &others, unsigned int id = 0);

// The same protected with an invitation password (Command 101): the three
// texts are written as the hex form of their encryption under the password.
QSharedPointer<CInvitation> protectedInvitation(const QString &password, const QString &spaceUrl,
    const QString &spaceKey, const QString &rights, const Elements &others, unsigned int id = 0);

// The hex form of the text's UTF-8 encrypted under the password.
QString encryptHex(const QString &password, const QString &plain);

} // namespace InvitationTestUtil
