#include "support/InvitationTestUtil.h"

#include <QDebug>

#include "RegServerCom/Invitation.h"
#include "cryptography/SAES.h"
#include "cryptography/StaticPasswordCrypter.h"

namespace InvitationTestUtil {

namespace {

QString escaped(QString text)
{
    text.replace(QLatin1Char('&'), QLatin1String("&amp;"));
    text.replace(QLatin1Char('<'), QLatin1String("&lt;"));
    text.replace(QLatin1Char('>'), QLatin1String("&gt;"));
    return text;
}

QSharedPointer<CInvitation> build(const QString &command, const QString &spaceUrl, const QString &spaceKey,
    const QString &rights, const Elements &others, unsigned int id)
{
    Elements elements;
    elements << qMakePair(QStringLiteral("Command"), command);
    elements << others;
    elements << qMakePair(QStringLiteral("SpaceURL"), spaceUrl) << qMakePair(QStringLiteral("SpaceKey"), spaceKey)
             << qMakePair(QStringLiteral("SpaceRights"), rights);
    QSharedPointer<CInvitation> result(new CInvitation);
    if (!result->setInvitationDetails(document(elements))) {
        qWarning() << "The invitation document was refused.";
        return QSharedPointer<CInvitation>();
    }
    result->setID(id);
    return result;
}

} // namespace

QString document(const Elements &elements)
{
    QString text = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                                  "<document distributor=\"Kvx\" version=\"1.0\">");
    for (const QPair<QString, QString> &element : elements)
        text += QStringLiteral("<%1>%2</%1>").arg(element.first, escaped(element.second));
    text += QLatin1String("</document>");
    return text;
}

QSharedPointer<CInvitation> invitation(const QString &spaceUrl, const QString &spaceKey, const QString &rights,
    const Elements &others, unsigned int id)
{
    return build(QStringLiteral("100"), spaceUrl, spaceKey, rights, others, id);
}

QSharedPointer<CInvitation> protectedInvitation(const QString &password, const QString &spaceUrl,
    const QString &spaceKey, const QString &rights, const Elements &others, unsigned int id)
{
    return build(QStringLiteral("101"), encryptHex(password, spaceUrl), encryptHex(password, spaceKey),
        encryptHex(password, rights), others, id);
}

QString encryptHex(const QString &password, const QString &plain)
{
    // As the start-up does before any encryption; a no-op once seeded.
    CSAES::aes_sead_openssl(0);
    QByteArray encrypted;
    if (!CStaticPasswordCrypter(password).encrypt(nullptr, plain.toUtf8(), encrypted))
        return QString();
    return QString::fromLatin1(encrypted.toHex());
}

} // namespace InvitationTestUtil
