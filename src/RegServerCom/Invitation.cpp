/*
 * Turns the XML text of an invitation into readable values and keeps the row's changeable state
 * beside it. A document enters through setInvitationDetails(), and decryptMessage() then opens the
 * three password-protected texts held as members. Document getters go through text(), which locks
 * the reader for each lookup, while the row values live in one struct under a second mutex and are
 * read as a whole copy. Setters with a store option write the database before they touch that
 * struct. Two static functions convert the text to and from its database form and use no object
 * state.
 */
#include "RegServerCom/Invitation.h"

#include <QRegularExpression>

#include "core/Space.h"
#include "core/Task.h"
#include "cryptography/LocalCrypter.h"
#include "cryptography/StaticPasswordCrypter.h"
#include "db/DBAPI.h"
#include "kernel/Logging.h"

CInvitation::CInvitation() = default;

CInvitation::~CInvitation() = default;

CInvitation::CInvitation(const CInvitation &other)
{
    *this = other;
}

CInvitation &CInvitation::operator=(const CInvitation &other)
{
    if (this == &other)
        return *this;
    // The two reader mutexes are taken one after the other, never together, so two threads that
    // assign a pair of invitations to each other cannot deadlock. Parsing happens between the
    // locks, on a local reader.
    QString text;
    {
        std::lock_guard<std::mutex> locker(other.m_ReaderMutex);
        text = other.m_InvitationText;
    }
    CXMLReader reader;
    // The text parsed once already.
    if (!text.isEmpty())
        reader.loadInXMLByString(text);
    {
        std::lock_guard<std::mutex> locker(m_ReaderMutex);
        m_InvitationText = text;
        m_Reader = reader;
    }
    const Values values = other.values();
    // These are copied rather than taken from the parsed text: once decryptMessage() has run, the
    // members hold plain values while the document still carries the encrypted ones.
    m_Command = other.m_Command;
    m_SpaceUrlText = other.m_SpaceUrlText;
    m_SpaceKeyText = other.m_SpaceKeyText;
    m_RightsText = other.m_RightsText;
    std::lock_guard<std::mutex> locker(m_ValueMutex);
    m_Values = values;
    return *this;
}

namespace {

// What marks a stored value as encrypted by the local crypter.
const QLatin1String kInvitationLocalPrefix("local:");

// The elements of a plain invitation (command 100) that hold the Space's
// secrets: its key, and its URL with the key as password.
const char *const kInvitationSecretTags[] = {"SpaceKey", "SpaceURL"};

// Looks at the raw text without parsing it; white space around the number is accepted. A command
// 101 document does not match, so both conversions hand it through unchanged.
bool invitationIsPlainInvite(const QString &text)
{
    static const QRegularExpression command(QStringLiteral("<Command>\\s*100\\s*</Command>"));
    return command.match(text).hasMatch();
}

// Finds the first such element written without attributes. Group 1 is the raw content between the
// tags, so XML escapes are encrypted and restored exactly as written.
QRegularExpressionMatch invitationSecret(const QString &text, const char *tag)
{
    const QRegularExpression element(QStringLiteral("<%1>([^<]*)</%1>").arg(QLatin1String(tag)));
    return element.match(text);
}

} // namespace

QString CInvitation::toStoredText(const QString &text)
{
    if (!invitationIsPlainInvite(text))
        return text;
    // Works on a copy, so a failure at the second element cannot hand out a text with only the
    // first one encrypted.
    QString stored = text;
    for (const char *tag : kInvitationSecretTags) {
        // Matched anew against the altered copy for each tag, because a replacement shifts the
        // offsets of what follows. A value that already has the prefix is skipped, so converting a
        // stored text again does not encrypt it twice.
        const QRegularExpressionMatch match = invitationSecret(stored, tag);
        if (!match.hasMatch() || match.captured(1).isEmpty() || match.captured(1).startsWith(kInvitationLocalPrefix))
            continue;
        QByteArray encrypted;
        if (!CLocalCrypter().encrypt(&CTask::isApplicationRunning, match.captured(1).toUtf8(), encrypted)
            || encrypted.isEmpty()) {
            KM_CRITICAL << "Failed to encrypt an invitation for storage. Element:" << tag;
            return QString();
        }
        // Only the captured content is replaced and the tags stay. Hex contains no "<", so the
        // element pattern still matches on loading. 32 encrypted bytes become 6 + 64 = 70
        // characters.
        stored.replace(match.capturedStart(1), match.capturedLength(1),
            kInvitationLocalPrefix + QString::fromLatin1(encrypted.toHex()));
    }
    return stored;
}

// Walks the same tags as toStoredText() and reverses each prefixed value. On false, `text` may
// already be partly converted and must not be used.
bool CInvitation::fromStoredText(const QString &stored, QString &text, bool &wasClear)
{
    wasClear = false;
    text = stored;
    if (!invitationIsPlainInvite(stored))
        return true;
    for (const char *tag : kInvitationSecretTags) {
        const QRegularExpressionMatch match = invitationSecret(text, tag);
        if (!match.hasMatch() || match.captured(1).isEmpty())
            continue;
        // A value without the prefix is kept as it is and only reported. One such element is
        // enough to set `wasClear`, even if the other was encrypted.
        if (!match.captured(1).startsWith(kInvitationLocalPrefix)) {
            wasClear = true;
            continue;
        }
        // An empty result counts as a failure too: toStoredText() never encrypts an empty value,
        // so a proper row cannot yield one.
        QByteArray plain;
        const QByteArray encrypted
            = QByteArray::fromHex(match.captured(1).mid(kInvitationLocalPrefix.size()).toLatin1());
        if (!CLocalCrypter().decrypt(&CTask::isApplicationRunning, encrypted, plain) || plain.isEmpty())
            return false;
        text.replace(match.capturedStart(1), match.capturedLength(1), QString::fromUtf8(plain));
    }
    return true;
}

bool CInvitation::setInvitationDetails(const QString &document)
{
    // Parsed aside: a refused document leaves the invitation as it was.
    // The reader logs a parse failure without the text.
    CXMLReader reader;
    if (!reader.loadInXMLByString(document))
        return false;
    bool found = false;
    // Only the presence of the command is checked here. Text that is no number becomes 0 in the
    // conversion below and is still accepted; " 101 " becomes 101.
    const QString command = reader.getStringValue(QStringLiteral("Command"), QString(), &found);
    if (!found)
        return false;
    QString texts[3];
    const char *const tags[3] = {"SpaceURL", "SpaceKey", "SpaceRights"};
    for (int i = 0; i < 3; ++i) {
        texts[i] = reader.getValueDefNull(QLatin1String(tags[i]), &found);
        if (!found)
            return false;
    }
    {
        // Text and reader change under one lock, so a getter on another thread never sees the new
        // text with the old tree. The row values, such as ID and flags, are not touched.
        std::lock_guard<std::mutex> locker(m_ReaderMutex);
        m_InvitationText = document;
        m_Reader = reader;
    }
    m_Command = command.trimmed().toInt();
    m_SpaceUrlText = texts[0];
    m_SpaceKeyText = texts[1];
    m_RightsText = texts[2];
    return true;
}

bool CInvitation::decryptMessage(const QString &password)
{
    if (m_Command != INV_TYPE_PASSWORD)
        return true;
    CStaticPasswordCrypter crypter(password);
    // The document carries each of the three texts as hex. They are decrypted into locals first,
    // so a failure at the third leaves the members and the command unchanged.
    const QString *const encrypted[3] = {&m_SpaceUrlText, &m_SpaceKeyText, &m_RightsText};
    QString plain[3];
    for (int i = 0; i < 3; ++i) {
        QByteArray bytes;
        if (!crypter.decrypt(nullptr, QByteArray::fromHex(encrypted[i]->toLatin1()), bytes))
            return false;
        plain[i] = QString::fromUtf8(bytes);
    }
    // Changing the command makes a second call return at once instead of decrypting plain text.
    // The document itself keeps command 101, so getInvitationText() still returns the protected
    // form, and taking that text in again needs the password again.
    m_Command = INV_TYPE_INVITE;
    m_SpaceUrlText = plain[0];
    m_SpaceKeyText = plain[1];
    m_RightsText = plain[2];
    return true;
}

QString CInvitation::getInvitationText() const
{
    std::lock_guard<std::mutex> locker(m_ReaderMutex);
    return m_InvitationText;
}

// The common path of the document getters. It takes m_ReaderMutex itself, and that mutex is not
// recursive, so it must not be called with the lock held.
QString CInvitation::text(const char *tag, const QString &defaultValue, bool *found) const
{
    std::lock_guard<std::mutex> locker(m_ReaderMutex);
    if (m_InvitationText.isEmpty()) {
        // Nothing taken in: the reader has nothing to load either.
        if (found)
            *found = false;
        return defaultValue;
    }
    return m_Reader.getStringValue(QLatin1String(tag), defaultValue, found);
}

bool CInvitation::has(const char *tag) const
{
    bool found = false;
    text(tag, QString(), &found);
    return found;
}

// The default stands for a missing element only. An element that is present but unreadable or out
// of range gives 0: for getVersionCount(), a missing element yields -1 and "abc" yields 0.
qint64 CInvitation::number(const char *tag, qint64 defaultValue) const
{
    bool found = false;
    const QString value = text(tag, QString(), &found);
    if (!found)
        return defaultValue;
    bool ok = false;
    const qint64 result = value.trimmed().toLongLong(&ok);
    return ok ? result : 0;
}

// As number(), but for the full unsigned range; a negative text such as "-5" does not convert and
// gives 0.
quint64 CInvitation::unsignedNumber(const char *tag, quint64 defaultValue) const
{
    bool found = false;
    const QString value = text(tag, QString(), &found);
    if (!found)
        return defaultValue;
    bool ok = false;
    const quint64 result = value.trimmed().toULongLong(&ok);
    return ok ? result : 0;
}

// The element holds milliseconds since the epoch. `spec` only selects the zone the result is
// expressed in, not the instant. Unreadable text arrives here as 0 and so gives an invalid time as
// well.
QDateTime CInvitation::time(const char *tag, Qt::TimeSpec spec) const
{
    const qint64 ms = number(tag, 0);
    if (ms == 0)
        return QDateTime();
    return QDateTime::fromMSecsSinceEpoch(ms, spec);
}

QString CInvitation::getSpaceName() const { return text("SpaceName"); }

QByteArray CInvitation::getSpaceGlobalID() const { return text("GlobalSpaceID").toLatin1(); }

QString CInvitation::getInvitor() const { return text("UserName"); }

QString CInvitation::getInvitorDisplayName() const
{
    bool found = false;
    const QString name = text("UserDisplayName", QString(), &found);
    return found ? name : getInvitor();
}

QString CInvitation::getRegServerName() const { return text("RegServerName"); }

QDateTime CInvitation::getInvitationTime() const { return time("InviteTime", Qt::LocalTime); }

QString CInvitation::getComment() const { return text("Comment"); }

// Presence decides, not the value: a "TotalFileCount" of 0 wins over a "FileCount" of 12.
// getSize() follows the same rule.
quint64 CInvitation::getFileCount() const
{
    return has("TotalFileCount") ? unsignedNumber("TotalFileCount", 0) : unsignedNumber("FileCount", 0);
}

quint64 CInvitation::getSize() const
{
    return has("TotalSize") ? unsignedNumber("TotalSize", 0) : unsignedNumber("FileSystemSize", 0);
}

QString CInvitation::getOwnerName() const { return text("OwnerRegUserName"); }

int CInvitation::getLogPageSize() const { return int(quint32(unsignedNumber("LogPageSize", 2000))); }

// Read as signed 64 bits and then cut to 32, so a set top bit may be written either way:
// "2147483648" and "-2147483648" both give 0x80000000.
quint32 CInvitation::getServerFlags() const { return quint32(qint32(number("ServerFlags", 0))); }

QDateTime CInvitation::getCreationTime() const { return time("CreationTime", Qt::UTC); }

quint32 CInvitation::getVersionCount() const { return quint32(qint32(number("VersionCount", -1))); }

QString CInvitation::getSpaceOrigName() const { return text("OriginalName"); }

QByteArray CInvitation::getGlobalServerID() const { return text("GlobalServerID").toLatin1(); }

QString CInvitation::getCreatorUserName() const { return text("CreatorUserName"); }

QString CInvitation::getCreatorRegServer() const { return text("CreatorRegServer"); }

// Callers get a copy, so fields read from one call belong together and no lock is held while they
// are used.
CInvitation::Values CInvitation::values() const
{
    std::lock_guard<std::mutex> locker(m_ValueMutex);
    return m_Values;
}

unsigned int CInvitation::getID() const
{
    return values().id;
}

void CInvitation::setID(unsigned int id)
{
    std::lock_guard<std::mutex> locker(m_ValueMutex);
    m_Values.id = id;
}

bool CInvitation::isSettingsChecked() const
{
    return values().settingsChecked;
}

void CInvitation::setSettingsChecked(bool checked)
{
    std::lock_guard<std::mutex> locker(m_ValueMutex);
    m_Values.settingsChecked = checked;
}

quint32 CInvitation::getServerMessageID() const
{
    return values().serverMessageID;
}

void CInvitation::setServerMessageID(quint32 id)
{
    std::lock_guard<std::mutex> locker(m_ValueMutex);
    m_Values.serverMessageID = id;
}

quint32 CInvitation::getServerStatusFlags() const
{
    return values().serverStatusFlags;
}

void CInvitation::setServerStatusFlags(quint32 flags)
{
    std::lock_guard<std::mutex> locker(m_ValueMutex);
    m_Values.serverStatusFlags = flags;
}

CInvitation::InvitationFlags CInvitation::getFlags() const
{
    return values().flags;
}

bool CInvitation::setFlags(InvitationFlags flags, bool store)
{
    // No lock of the object is held over a database write: a reader that
    // holds the database lock must never wait for it.
    if (flags == getFlags())
        return true;
    // getID() locks m_ValueMutex itself, so it has to run before the lock below is taken; the
    // other order would block the thread on its own mutex.
    if (store && !CDBAPI().setInvitationFlags(getID(), flags))
        return false;
    std::lock_guard<std::mutex> locker(m_ValueMutex);
    m_Values.flags = flags;
    return true;
}

bool CInvitation::setWasRead(bool read, bool store)
{
    // Starts from the current flags so that the web access bits survive; setFlags() replaces the
    // whole set.
    InvitationFlags flags = getFlags();
    flags.setFlag(IF_Read, read);
    return setFlags(flags, store);
}

int CInvitation::getWebAccess() const
{
    // If both bits are set, enabled wins because it is tested first.
    const InvitationFlags flags = getFlags();
    if (flags.testFlag(IF_WebAccessEnabled))
        return CSpace::WA_Enabled;
    if (flags.testFlag(IF_WebAccessDisabled))
        return CSpace::WA_Disabled;
    return CSpace::WA_Default;
}

bool CInvitation::setWebAccess(int access, bool store)
{
    InvitationFlags flags = getFlags();
    // Each known case clears the opposite bit, so that at most one of the two remains. An unknown
    // value such as 7 changes nothing, and setFlags() then returns true without a write.
    switch (access) {
    case CSpace::WA_Default:
        flags &= ~InvitationFlags(IF_WebAccessEnabled | IF_WebAccessDisabled);
        break;
    case CSpace::WA_Disabled:
        flags &= ~InvitationFlags(IF_WebAccessEnabled);
        flags |= IF_WebAccessDisabled;
        break;
    case CSpace::WA_Enabled:
        flags &= ~InvitationFlags(IF_WebAccessDisabled);
        flags |= IF_WebAccessEnabled;
        break;
    default:
        break;
    }
    return setFlags(flags, store);
}

int CInvitation::getDefaultJoinMode() const
{
    return values().defaultJoinMode;
}

bool CInvitation::setDefaultJoinMode(int mode, bool store)
{
    // There is no comparison with the current mode, so a call with `store` writes the row each
    // time.
    if (store && !CDBAPI().setInvitationDefaultJoinMode(getID(), CSpace::DefaultJoinMode(mode)))
        return false;
    std::lock_guard<std::mutex> locker(m_ValueMutex);
    m_Values.defaultJoinMode = mode;
    return true;
}

qint32 CInvitation::getDataRetentionType() const
{
    return values().dataRetentionType;
}

quint32 CInvitation::getDataRetentionPeriod() const
{
    return values().dataRetentionPeriod;
}

bool CInvitation::setDataRetention(qint32 type, quint32 period, bool store)
{
    // One snapshot serves all the checks, so type and period come from the same moment.
    const Values current = values();
    if (current.dataRetentionType != CSpace::DR_None && current.dataRetentionType != type)
        return false;
    // With a current period of 30 and the same type, 10 is refused, 30 returns true without a
    // write, and 60 goes on to be stored. The type is compared again because a current type of
    // none passes the check above.
    if (current.dataRetentionPeriod >= period)
        return current.dataRetentionType == type && current.dataRetentionPeriod == period;
    if (store && !CDBAPI().setInvitationDataRetention(current.id, CSpace::DataRetentionType(type), period))
        return false;
    std::lock_guard<std::mutex> locker(m_ValueMutex);
    m_Values.dataRetentionType = type;
    m_Values.dataRetentionPeriod = period;
    return true;
}
