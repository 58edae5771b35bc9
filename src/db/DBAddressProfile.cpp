/*
 * Converts an address profile between its fields and the stored XML, encrypting the public-data
 * secret on the way out and decrypting it on the way in. load() fills either PubDataSecret or,
 * when decryption fails, SealedPubDataSecret, and pack() writes the latter back unchanged unless a
 * plain secret has been set since. A profile can therefore be loaded and stored again while the
 * secret is unreadable, without losing it.
 */
#include "db/DBAddressProfile.h"

#include <QDomElement>
#include <QXmlStreamWriter>

#include "IniFile/XMLReader.h"
#include "cryptography/LocalCrypter.h"
#include "kernel/ApplicationState.h"
#include "kernel/Logging.h"

namespace {

// The attribute that marks a secret encrypted with the local crypter.
const char *const s_AddressProfileSealAttribute = "enc";
// Stored texts carry this exact value: if it changed, load() would take their ciphertext for a
// secret in clear.
const char *const s_AddressProfileSealValue = "local";

} // namespace

void CDBAddressProfile::clear()
{
    // Both forms of the secret must go, or pack() could write one row's sealed secret into another
    // row.
    UserID = 0;
    PrivModCount = 0;
    PubDataSecret.clear();
    SealedPubDataSecret.clear();
    PubModCount = 0;
    Initials.clear();
    ProfilePic.clear();
    FullName.clear();
    ProfileEmail.clear();
    Phone.clear();
    Mobile.clear();
}

void CDBAddressProfile::load(const QString &xml, quint32 addressID)
{
    // Clearing first means that an empty or malformed text leaves an empty profile, not the values
    // of the row loaded before.
    clear();
    if (xml.isEmpty())
        return;
    CXMLReader reader;
    if (!reader.loadInXMLByString(xml)) {
        KM_CRITICAL << "Cannot load user profile data." << "Address:" << addressID;
        return;
    }
    UserID = reader.getULongLongValue(QStringLiteral("UserID"), 0);
    PrivModCount = reader.getULongLongValue(QStringLiteral("PrivMod"), 0);
    PubModCount = reader.getULongLongValue(QStringLiteral("PubMod"), 0);
    Initials = reader.getStringValue(QStringLiteral("Initials"));
    ProfilePic = reader.getStringValue(QStringLiteral("ProfilePic"));
    FullName = reader.getStringValue(QStringLiteral("FullName"));
    ProfileEmail = reader.getStringValue(QStringLiteral("ProfileEmail"));
    Phone = reader.getStringValue(QStringLiteral("Phone"));
    Mobile = reader.getStringValue(QStringLiteral("Mobile"));

    const QDomElement secret = reader.getNodeByTagName(QStringLiteral("PubDataSecret")).toElement();
    const QString text = secret.text();
    // A missing element also ends up here, since a null element has neither attribute nor text;
    // the secret is then simply empty.
    if (secret.attribute(QLatin1String(s_AddressProfileSealAttribute)) != QLatin1String(s_AddressProfileSealValue)) {
        // Older rows hold the secret in clear; the next write seals it.
        PubDataSecret = text;
        return;
    }
    QByteArray plain;
    // An empty result counts as a failure too, because pack() never seals an empty secret.
    if (!text.isEmpty()
        && CLocalCrypter().decrypt(&CApplicationState::isRunning, QByteArray::fromBase64(text.toLatin1()), plain)
        && !plain.isEmpty()) {
        PubDataSecret = QString::fromUtf8(plain);
        return;
    }
    // Kept as stored, so that a later write cannot lose it.
    KM_WARNING << "Failed to decrypt the public-data secret." << "Address:" << addressID;
    SealedPubDataSecret = text;
}

bool CDBAddressProfile::pack(QString &text, quint32 addressID) const
{
    bool sealedOk = true;
    // Starts from the ciphertext that load() could not open; a non-empty PubDataSecret takes
    // precedence over it.
    QString sealed = SealedPubDataSecret;
    if (!PubDataSecret.isEmpty()) {
        QByteArray blob;
        if (CLocalCrypter().encrypt(&CApplicationState::isRunning, PubDataSecret.toUtf8(), blob)) {
            sealed = QString::fromLatin1(blob.toBase64());
        } else {
            // Never in clear: the column would keep key material readable.
            KM_CRITICAL << "Failed to encrypt the public-data secret." << "Address:" << addressID;
            // An older ciphertext must not stand in for the current secret. The rest of the text
            // is still built, so the caller has to look at the result before it overwrites a
            // stored row.
            sealed.clear();
            sealedOk = false;
        }
    }

    text.clear();
    QXmlStreamWriter writer(&text);
    writer.setAutoFormatting(false);
    writer.writeStartDocument();
    writer.writeStartElement(QStringLiteral("Profile"));
    writer.writeTextElement(QStringLiteral("UserID"), QString::number(UserID));
    writer.writeTextElement(QStringLiteral("PrivMod"), QString::number(PrivModCount));
    writer.writeStartElement(QStringLiteral("PubDataSecret"));
    // An empty secret gets no mark, so load() reads it back as empty without trying to decrypt it
    // and logging a warning.
    if (!sealed.isEmpty())
        writer.writeAttribute(QLatin1String(s_AddressProfileSealAttribute), QLatin1String(s_AddressProfileSealValue));
    writer.writeCharacters(sealed);
    writer.writeEndElement();
    writer.writeTextElement(QStringLiteral("PubMod"), QString::number(PubModCount));
    writer.writeTextElement(QStringLiteral("Initials"), Initials);
    writer.writeTextElement(QStringLiteral("ProfilePic"), ProfilePic);
    writer.writeTextElement(QStringLiteral("FullName"), FullName);
    writer.writeTextElement(QStringLiteral("ProfileEmail"), ProfileEmail);
    writer.writeTextElement(QStringLiteral("Phone"), Phone);
    writer.writeTextElement(QStringLiteral("Mobile"), Mobile);
    writer.writeEndElement();
    writer.writeEndDocument();
    return sealedOk;
}

bool CDBAddressProfile::hasSealedSecret(const QString &xml)
{
    if (xml.isEmpty())
        return false;
    CXMLReader reader;
    if (!reader.loadInXMLByString(xml))
        return false;
    const QDomElement secret = reader.getNodeByTagName(QStringLiteral("PubDataSecret")).toElement();
    // Only the mark and the presence of text are checked. Nothing is decrypted, so the answer is
    // also true for a secret that cannot be opened at the moment.
    return !secret.isNull() && !secret.text().isEmpty()
        && secret.attribute(QLatin1String(s_AddressProfileSealAttribute)) == QLatin1String(s_AddressProfileSealValue);
}
