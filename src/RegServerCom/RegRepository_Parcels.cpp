// Parcels, their lookups, their XML and the secret global ids.

#include "RegServerCom/RegRepository.h"

#include <QDomElement>
#include <QDomNode>

#include "IniFile/XMLReader.h"
#include "RegServerCom/RegServer.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "cryptography/HVPG.h"
#include "cryptography/HashMd5.h"
#include "cryptography/KeyAES.h"
#include "cryptography/StaticKeyCrypter.h"
#include "cryptography/SuperPIN.h"
#include "cryptography/XmlStreamWriter.h"
#include "db/DBConnection.h"
#include "fs/StringHelper.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "kernel/Util.h"

// These strings go into the type element and also choose how content is coded in toXML() and
// fromXML(): private keys under a user secret, public keys in clear, everything else encrypted
// with the user key. That choice compares the exact spelling, while the list lookups ignore case.
const char *const CParcel::TypeUserPublicKey = "user-public-key";
const char *const CParcel::TypeUserPrivateKey = "user-private-key";
const char *const CParcel::TypeSpaceKey = "space-key";

namespace {

// Falls back to the built-in default while no settings object exists, so the salts for the secret
// ids can be read at that stage too.
QString parcelSetting(CSetting::ID id)
{
    if (CSettings::exists())
        return CSettings::instance()->getSettingAsString(id);
    return CSetting::g_SettingData[id].defaultValue;
}

QString parcelRegServerName()
{
    const CRegServer *regServer = CKernel::sRegServer();
    return regServer ? regServer->getRegServerName() : QString();
}

// Without a registration server the id is 0, which toXML() treats as not set and leaves out.
quint64 parcelUserPublicKeyID()
{
    const CRegServer *regServer = CKernel::sRegServer();
    return regServer ? regServer->getUserPublicKeyID() : 0;
}

QString parcelSecretGlobalID(SecretType secret)
{
    const CRegServer *regServer = CKernel::sRegServer();
    return regServer ? regServer->getUserSecretGlobalID(secret) : QString();
}

// Holds the process-wide database lock for a scope, released on every path.
class CParcelDatabaseLock
{
public:
    CParcelDatabaseLock() { CDBConnection::lockDatabase(); }
    ~CParcelDatabaseLock() { CDBConnection::unlockDatabase(); }
    Q_DISABLE_COPY(CParcelDatabaseLock)
};

// Takes the first child element of that name. A missing element gives an empty text, which
// fromXML() turns into 0 for numeric fields.
QString parcelChildText(const QDomNode &node, const QString &name)
{
    return node.firstChildElement(name).text();
}

// The newest entry of a user key in the key store, made first when it is not
// there, as the key store exports it (the private key still under its pass
// phrase). Under the process-wide database lock, released on every path.
bool parcelExportUserKey(CParcel::Abort abort, const QString &keyID, bool privateKey, QByteArray &content)
{
    const QByteArray pass = HVPG::defaultKeyPassPhrase();
    CParcelDatabaseLock lock;
    HVPG hvpg;
    // Fails only if the key is absent, cannot be generated, and the error is not "key exists".
    // That last case means the key is there after all, so the export can go on.
    if (!hvpg.keyExist(keyID, 2) && !hvpg.generateNewKey(abort, keyID, pass) && !hvpg.getError()->isKeyExists()) {
        KM_CRITICAL << "ERROR - generateNewKey()" << hvpg.getError()->getCode() << ":"
                    << hvpg.getError()->getMessage();
        return false;
    }
    QByteArray first;
    QByteArray second;
    const bool exported = privateKey ? hvpg.exportPrivateKey(keyID, first, second)
                                     : hvpg.exportPublicKey(abort, keyID, pass, first, second);
    if (!exported) {
        KM_CRITICAL << "ERROR" << hvpg.getError()->getCode() << ":" << hvpg.getError()->getMessage();
        return false;
    }
    // The export fills two buffers and the second one is what goes into a parcel. An empty second
    // buffer is an error even though the export reported success. The caller's content is assigned
    // only after this check, so a failure leaves it as it was.
    if (second.isEmpty()) {
        KM_CRITICAL << "vkey2 not found." << keyID;
        return false;
    }
    content = second;
    return true;
}

} // namespace

// ---- the parcel value -------------------------------------------------------

void CParcel::clear()
{
    m_Action.clear();
    m_Found = false;
    m_ID = 0;
    m_Type.clear();
    m_Status.clear();
    m_PublicKeyID = 0;
    m_GlobalID.clear();
    m_Content.clear();
}

// The status may be a comma-separated list, as in a search for several statuses; the first entry
// counts. "2,1" gives 2, an empty status gives 0, and text that is not a number gives 0 as well.
int CParcel::getStatus() const
{
    const QStringList parts = m_Status.split(QLatin1Char(','), Qt::SkipEmptyParts);
    if (parts.isEmpty())
        return 0;
    return parts.first().toInt();
}

// A search is a parcel with just the wanted fields filled, since toXML() writes nothing for the
// others. Here the public key id is the sole condition, so the request names no type.
void CParcel::initPublicKeyIDSearch(quint64 publicKeyID)
{
    clear();
    m_PublicKeyID = publicKeyID;
}

// Finds parcels by the id derived from the secret, not by the secret itself, which never enters
// the request.
void CParcel::initSharedSecretSearch(SecretType type)
{
    clear();
    m_Status = QStringLiteral("1");
    m_GlobalID = parcelSecretGlobalID(type);
}

// Limits the search to Space keys that belong to the device's current user key. Several statuses
// are joined with commas into one field.
void CParcel::initSpaceSearch(const QList<ParcelStatus> &statuses)
{
    clear();
    m_Type = QLatin1String(TypeSpaceKey);
    m_Status = CStringHelper::intContainerToStringList(statuses).join(QLatin1Char(','));
    m_PublicKeyID = parcelUserPublicKeyID();
}

// An entry has the form type:globalid. For example, "space-key:abc" becomes a search for type
// "space-key" and global id "abc" under the device's current public key id.
void CParcel::initFromNotificationSearch(const QString &entry)
{
    clear();
    m_Type = CUtil::left(entry, QStringLiteral(":"), Qt::CaseSensitive);
    m_PublicKeyID = parcelUserPublicKeyID();
    m_GlobalID = CUtil::right(entry, QStringLiteral(":"), Qt::CaseSensitive);
}

// Neither a type nor a global id is set, so nothing but the public key id narrows this delete.
// createRepository() appends it only after the parcels of that key were transferred to another
// one.
void CParcel::initDeleteSpaces(quint64 publicKeyID)
{
    clear();
    m_Action = QStringLiteral("delete");
    m_PublicKeyID = publicKeyID;
}

// Narrowed by both type and secret, so the copies of the same key under other secrets are not
// named in the request.
void CParcel::initDeleteKey(SecretType secret, const QString &type)
{
    clear();
    m_Action = QStringLiteral("delete");
    m_Type = type;
    m_GlobalID = parcelSecretGlobalID(secret);
}

// Clears the parcel first, so a status set earlier by the caller is lost and the Space's phase
// decides: "2" for an archived Space, "1" for other phases.
void CParcel::initFromSpace(const QSharedPointer<CSpace> &space, const QString &action)
{
    clear();
    m_Action = action;
    m_Type = QLatin1String(TypeSpaceKey);
    m_Status = space->getPhase() == CSpace::P_ARCHIVED ? QStringLiteral("2") : QStringLiteral("1");
    m_PublicKeyID = parcelUserPublicKeyID();
    m_GlobalID = QString::fromLatin1(space->getGlobalSpaceID());
    initContent(space);
}

// The content kept in memory is the plain XML of the Space. It is encrypted only when toXML()
// writes the parcel.
void CParcel::initContent(const QSharedPointer<CSpace> &space)
{
    QString text;
    {
        CXmlStreamWriter writer(&text);
        writer.writeStartElement(QStringLiteral("Space"));
        space->exportSpaceToXml(writer);
        writer.writeEndElement();
    }
    m_Content = text.toUtf8();
}

// The secret's global id serves both as the parcel's id and as the name of the key store entry,
// and the entry is generated if it is absent. On failure the fields stay filled but the content is
// empty, so the result must be checked before the parcel is used.
bool CParcel::initWithPublicKey(Abort abort, SecretType secret)
{
    clear();
    m_Action = QStringLiteral("insert");
    m_Type = QLatin1String(TypeUserPublicKey);
    m_Status = QStringLiteral("1");
    m_GlobalID = parcelSecretGlobalID(secret);
    return parcelExportUserKey(abort, QStringLiteral("%1::%2").arg(m_GlobalID, parcelRegServerName()), false, m_Content);
}

// keyName chooses the key to export, while secret chooses the id and with it the key that toXML()
// encrypts with. Because the two are separate, one private key can be published once for each
// secret.
bool CParcel::initWithPrivateKey(Abort abort, const QString &keyName, SecretType secret, quint64 publicKeyID)
{
    clear();
    m_Action = QStringLiteral("insert");
    m_Type = QLatin1String(TypeUserPrivateKey);
    m_Status = QStringLiteral("1");
    m_PublicKeyID = publicKeyID;
    m_GlobalID = parcelSecretGlobalID(secret);
    return parcelExportUserKey(abort, QStringLiteral("%1::%2").arg(keyName, parcelRegServerName()), true, m_Content);
}

// Decides whether a Space in this phase may be written to the repository. Phases 4, 17 to 22 and
// 27 lie in the gaps and are refused, unless one of them equals a constant named at the end. A new
// phase is refused until it is added here.
bool CParcel::isPublishablePhase(int phase)
{
    return (phase >= 0 && phase <= 3) || (phase >= 5 && phase <= 16) || (phase >= 23 && phase <= 26)
        || phase == 28 || phase == 29 || phase == CSpace::P_PIT_RECOVERED || phase == CSpace::P_CLEANUP_BLOBS;
}

// Builds the parcel for one recorded change. A false return means that the Space is gone or not
// publishable; changeParcels() then sends nothing for this change but still removes it from the
// to-do state.
bool CParcel::initFromChange(const CParcelChange &change)
{
    clear();
    m_Status = QString::number(int(change.status));
    m_PublicKeyID = parcelUserPublicKeyID();
    m_GlobalID = change.globalID;
    switch (change.action) {
    case PA_Insert:
    case PA_UpdateContent: {
        CSpaceManager *manager = CKernel::sSpaceManager();
        QSharedPointer<CSpace> space;
        if (manager)
            space = manager->getSpaceByGlobalID(change.globalID);
        if (!space) {
            KM_WARNING << "Space not found" << change.globalID;
            return false;
        }
        if (!isPublishablePhase(int(space->getPhase()))) {
            KM_WARNING << "Space is deleted" << change.globalID;
            return false;
        }
        if (change.action == PA_Insert) {
            // This call clears the parcel, so the status of the recorded change is replaced by the
            // one derived from the Space's phase.
            initFromSpace(space, QStringLiteral("insert,update-status"));
        } else {
            // The status update is requested only if the change carries a status. The type stays
            // empty here, and toXML() encrypts such content with the user key, as it does for
            // Space keys.
            m_Action = change.status != PS_None ? QStringLiteral("update-status,update-content")
                                                : QStringLiteral("update-content");
            initContent(space);
        }
        return true;
    }
    case PA_UpdateStatus:
        m_Action = QStringLiteral("update-status");
        return true;
    case PA_Delete:
        m_Action = QStringLiteral("delete");
        // With the status cleared, toXML() writes no status element into the delete request.
        m_Status.clear();
        return true;
    }
    return true;
}

// ---- secrets ----------------------------------------------------------------

CKeyAES CParcel::getUserSecret(SecretType secret)
{
    const CRegServer *regServer = CKernel::sRegServer();
    switch (secret) {
    case ST_UserSharedSecret:
        return regServer ? regServer->getUserSharedSecret() : CKeyAES();
    case ST_AltUserSecret:
        return regServer ? regServer->getAltUserSecret() : CKeyAES();
    case ST_SuperPin: {
        CSuperPIN *superPin = CSuperPIN::instance();
        const CKeyAES pin = superPin ? superPin->getSuperPin() : CKeyAES();
        if (pin.isEmpty()) {
            KM_CRITICAL << "getUserSecretGlobalID super pin not available!";
            return CKeyAES();
        }
        return pin;
    }
    }
    KM_CRITICAL << "getUserSecret with secret type!";
    return CKeyAES();
}

// Must give the same name::server form that the two key init methods use; otherwise encryption
// would look for a key store entry that does not exist.
QByteArray CParcel::getUserKeyHvpgID(const QString &keyName)
{
    return QStringLiteral("%1::%2").arg(keyName, parcelRegServerName()).toLatin1();
}

QString CRegRepository::getUserSecretGlobalID(SecretType secret) const
{
    const CRegServer *regServer = CKernel::sRegServer();
    const QByteArray userName = regServer ? regServer->getRegUserName().toUtf8() : QByteArray();
    switch (secret) {
    case ST_SuperPin: {
        // This id depends on the user name and the salt, not on the PIN. It can therefore be
        // computed while the PIN is not available, and it stays the same when the PIN changes.
        const QByteArray salt = parcelSetting(CSetting::KEY_REPOSITORY_PIN_GID_SALT).toUtf8();
        return QStringLiteral("spin~") + QString::fromLatin1(CHashMd5::hash(userName + salt).toHex());
    }
    case ST_UserSharedSecret:
    case ST_AltUserSecret: {
        CKeyAES key = !regServer ? CKeyAES()
            : secret == ST_UserSharedSecret ? regServer->getUserSharedSecret()
                                            : regServer->getAltUserSecret();
        // An empty id tells callers that the secret does not exist. createRepository() reports
        // "not enabled" for an empty shared secret id and skips the alternative secret for an
        // empty alternative one.
        if (key.isEmpty() || userName.isEmpty())
            return QString();
        // Salt first, then user name: the order is part of the id. Appending them the other way
        // round would give another id, and parcels stored earlier would not be found. The key
        // changed here is a local object.
        if (!key.appendData(parcelSetting(CSetting::KEY_REPOSITORY_SECRET_GID_SALT).toUtf8())
            || !key.appendData(userName))
            return QString();
        QString id = key.sha256base64();
        // A SHA-256 digest in base64 has 44 characters, the last being the "=" padding, so 43
        // remain. The replacements below are "+" to "_" and "/" to "-", the reverse of the
        // base64url alphabet, so a standard base64url routine would produce different ids.
        id.chop(1);
        id.replace(QLatin1Char('+'), QLatin1Char('_'));
        id.replace(QLatin1Char('/'), QLatin1Char('-'));
        return id;
    }
    }
    KM_CRITICAL << "getUserSecretGlobalID with unknown key type!";
    return QString();
}

int CParcel::matchingSecret() const
{
    // An empty id would match a null one: a parcel without id has no secret.
    if (m_GlobalID.isEmpty())
        return 0;
    // The first secret whose id equals the parcel's id wins, and 0 means that none does. If the
    // shared and the alternative secret are the same, both ids match and the shared one is
    // returned, which is the same key.
    for (SecretType secret : {ST_SuperPin, ST_UserSharedSecret, ST_AltUserSecret}) {
        if (parcelSecretGlobalID(secret) == m_GlobalID)
            return secret;
    }
    return 0;
}

// ---- XML --------------------------------------------------------------------

bool CParcel::toXML(Abort abort, CXmlStreamWriter &writer, const QString &keyName) const
{
    // Only fields that are set are written, so one method serves searches, deletes and inserts. A
    // false return can leave a half-written parcel in the writer, which is why parcelsToXML() then
    // throws the whole text away.
    if (!m_Action.isEmpty())
        writer.writeTextElement(QStringLiteral("action"), m_Action);
    if (m_ID != 0)
        writer.writeUIntElement(QStringLiteral("id"), m_ID);
    if (!m_Type.isEmpty())
        writer.writeTextElement(QStringLiteral("type"), m_Type);
    if (!m_Status.isEmpty())
        writer.writeTextElement(QStringLiteral("status"), m_Status);
    if (m_PublicKeyID != 0)
        writer.writeUIntElement(QStringLiteral("publickeyid"), m_PublicKeyID);
    if (!m_GlobalID.isEmpty())
        writer.writeTextElement(QStringLiteral("globalid"), m_GlobalID);
    if (m_Content.isEmpty())
        return true;

    QByteArray coded;
    // The type picks the coding. Private keys are encrypted with the secret that the global id
    // points to, then written as base64; this comes on top of the pass phrase that already
    // protects the exported key.
    if (m_Type == QLatin1String(TypeUserPrivateKey)) {
        const int secret = matchingSecret();
        // Writing it empty would replace the key kept in the repository by
        // nothing.
        if (secret == 0) {
            KM_CRITICAL << "Unabled to encrypt private key, secret key not specified!";
            return false;
        }
        CStaticKeyCrypter crypter(getUserSecret(SecretType(secret)));
        QByteArray encrypted;
        if (!crypter.encrypt(abort, m_Content, encrypted) || encrypted.isEmpty()) {
            KM_CRITICAL << "Failed to encrypt private key parcel." << "Global ID:" << m_GlobalID;
            return false;
        }
        coded = encrypted.toBase64();
    } else if (m_Type == QLatin1String(TypeUserPublicKey)) {
        coded = m_Content;
    } else {
        HVPG hvpg;
        QByteArray pass = HVPG::defaultKeyPassPhrase();
        // Space content is encrypted with the user key of the given name, so the reader must pass
        // the same key name to fromXML(). An empty result is treated as an error and nothing is
        // written for the content.
        coded = hvpg.encrypt(abort, m_Content, QString::fromLatin1(getUserKeyHvpgID(keyName)), pass);
        if (coded.isEmpty()) {
            KM_CRITICAL << "ERROR" << hvpg.getError()->getCode() << ":" << hvpg.getError()->getMessage();
            return false;
        }
    }
    writer.writeTextElement(QStringLiteral("content"), QString::fromUtf8(coded));
    return true;
}

bool CParcel::fromXML(Abort abort, const QDomNode &node, const QString &keyName)
{
    // All plain fields are read before the content is decoded. After a failed decryption the
    // caller can still ask for the type, and xmlToParcels() relies on this to report what it
    // skipped.
    clear();
    m_Action = parcelChildText(node, QStringLiteral("action"));
    m_Found = parcelChildText(node, QStringLiteral("found")) == QLatin1String("true");
    m_ID = parcelChildText(node, QStringLiteral("id")).toULongLong();
    m_Type = parcelChildText(node, QStringLiteral("type"));
    m_Status = parcelChildText(node, QStringLiteral("status"));
    m_PublicKeyID = parcelChildText(node, QStringLiteral("publickeyid")).toULongLong();
    m_GlobalID = parcelChildText(node, QStringLiteral("globalid"));
    const QByteArray raw = parcelChildText(node, QStringLiteral("content")).toUtf8();
    if (raw.isEmpty())
        return true;

    if (m_Type == QLatin1String(TypeUserPrivateKey)) {
        const int secret = matchingSecret();
        // A private key filed under an id that matches none of the current secrets is not an
        // error. The parcel is kept, but its content stays empty.
        if (secret == 0)
            return true;
        CStaticKeyCrypter crypter(getUserSecret(SecretType(secret)));
        QByteArray plain;
        // Read as an empty key, it would look like a key that is not there.
        if (!crypter.decrypt(abort, QByteArray::fromBase64(raw), plain) || plain.isEmpty()) {
            KM_CRITICAL << "Failed to decrypt private key parcel." << "ID:" << m_ID << "Global ID:" << m_GlobalID;
            m_Content.clear();
            return false;
        }
        m_Content = plain;
        return true;
    }
    if (m_Type == QLatin1String(TypeUserPublicKey)) {
        m_Content = raw;
        return true;
    }
    HVPG hvpg;
    QByteArray pass = HVPG::defaultKeyPassPhrase();
    // Decryption must use the key that the content was encrypted with. transferParcels() therefore
    // reads under the old key name and writes under the new one.
    m_Content = hvpg.decrypt(abort, raw, QString::fromLatin1(getUserKeyHvpgID(keyName)), pass);
    if (m_Content.isEmpty()) {
        KM_CRITICAL << "ERROR (" << m_ID << "," << m_GlobalID << "," << m_PublicKeyID << ")"
                    << hvpg.getError()->getCode() << ":" << hvpg.getError()->getMessage();
        return false;
    }
    return true;
}

// An empty result means aborted or failed. Even an empty list produces the list element, so the
// two cases cannot be confused.
QByteArray CRegRepository::parcelsToXML(CParcel::Abort abort, const CParcelList &list, const QString &keyName) const
{
    QString text;
    CXmlStreamWriter writer(&text);
    writer.writeStartElement(QStringLiteral("list"));
    for (const CParcel &parcel : list) {
        if (!abort())
            return QByteArray();
        writer.writeStartElement(QStringLiteral("parcel"));
        if (!parcel.toXML(abort, writer, keyName))
            return QByteArray();
        writer.writeEndElement();
    }
    writer.writeEndElement();
    return text.toUtf8();
}

// Appends to list without clearing it, so callers empty it first. With continueOnError, parcels
// that cannot be read are left out and their types go to skippedTypes; without it, the first such
// parcel ends the read. In both failure cases, and on abort, list may already hold some parcels.
bool CRegRepository::xmlToParcels(CParcel::Abort abort, const CXMLReader &reply, CParcelList &list,
    const QString &keyName, bool continueOnError, QStringList *skippedTypes) const
{
    const QDomNode listNode = reply.getNodeByTagName(QStringLiteral("list"));
    for (QDomNode child = listNode.firstChild(); !child.isNull(); child = child.nextSibling()) {
        if (!abort())
            return false;
        // Child nodes that are not elements, such as text or comments between the parcels, are
        // passed over.
        if (!child.isElement())
            continue;
        CParcel parcel;
        if (parcel.fromXML(abort, child, keyName)) {
            list.append(parcel);
            continue;
        }
        if (!continueOnError)
            return false;
        if (skippedTypes)
            skippedTypes->append(parcel.getType());
    }
    return true;
}

// ---- the list ---------------------------------------------------------------

bool CParcelList::hasParcelByType(const QString &type) const
{
    for (const CParcel &parcel : *this) {
        if (parcel.getType().compare(type, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// Compares exactly, unlike the lookups by type: ids can contain base64 text, where upper and lower
// case are different values.
bool CParcelList::existsParcelByGlobalID(const QString &globalID) const
{
    for (const CParcel &parcel : *this) {
        if (parcel.getGlobalID() == globalID)
            return true;
    }
    return false;
}

// n counts from 0 among the parcels of that type. In a list of public, private, public, asking for
// the public type with n = 1 gives the third parcel. If there is no match, out is left unchanged.
bool CParcelList::findParcelByType(const QString &type, int n, CParcel &out) const
{
    int seen = 0;
    for (const CParcel &parcel : *this) {
        if (parcel.getType().compare(type, Qt::CaseInsensitive) != 0)
            continue;
        if (seen == n) {
            out = parcel;
            return true;
        }
        ++seen;
    }
    return false;
}
