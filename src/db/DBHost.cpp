/*
 * Implements a host record whose values sit in shared data: saving and deleting it, checking it,
 * and tying its columns to fields and setters. The URL exists twice, as the encrypted bytes and as
 * a decrypted copy filled on demand, and the setters keep the two in step. The version text is
 * likewise split into numbers whenever it is set. The flags read through getFlags() can differ
 * from the stored ones, because a setting may override the HTTPS bits.
 */
#include "db/DBHost.h"

#include <QDateTime>
#include <QDebug>

#include "kernel/Global.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"
#include "misc/Clock.h"
#include "misc/ServerVersionNumber.h"

bool CDBHost::commitDB(CommitMode mode)
{
    m_Data.detach();
    return CDBObject::commitDB<unsigned int>(m_Data->ID, mode);
}

bool CDBHost::deleteDB()
{
    m_Data.detach();
    return CDBObject::deleteDB<unsigned int>(m_Data->ID);
}

// An empty record is refused silently, any other failure is logged. The URL test looks at the
// encrypted bytes, so no key is needed. Pass checkID false for a record that has no ID yet.
bool CDBHost::isValid(bool checkID) const
{
    if (isEmptyRecord())
        return false;
    const CDBHostData *d = m_Data.constData();
    const bool valid = CDBHostFlag().isValid(d->Flags) && !d->URL.isEmpty()
        && d->RegistrationID != 0 && (!checkID || d->ID != 0);
    if (!valid) {
        KM_CRITICAL.noquote() << toString();
    }
    return valid;
}

// The URL is left out in both forms, so it does not reach the log through isValid(). The flags
// shown are the effective ones from getFlags(), not necessarily the stored bits.
QString CDBHost::toString() const
{
    if (isEmptyRecord())
        return QStringLiteral("empty CDBHost");
    const CDBHostData *d = m_Data.constData();
    // Built piecewise: a host name holding "%2" must not take part in arg().
    return QStringLiteral("ID: ") + QString::number(d->ID) + QStringLiteral(" RID: ")
        + QString::number(d->RegistrationID) + QStringLiteral(" HN: ") + d->HostName
        + QStringLiteral(" SV: ") + d->ServerVersion + QStringLiteral(" PF: ")
        + QString::number(d->PollFrequency) + QStringLiteral(" SF: ")
        + QString::number(d->StatisticFactor) + QStringLiteral(" ST: ")
        + QString::number(d->SnapshotThreshold) + QStringLiteral(" RMA: ")
        + QString::number(d->DefaultReadConfirmationMaxAge) + QStringLiteral(" SMA: ")
        + QString::number(d->DefaultSoftLockMaxAge) + QStringLiteral(" Flags: ")
        + QString::number(uint(getFlags()));
}

// The setting forces both HTTPS bits off or on, and any other text leaves the stored bits alone:
// stored 5 with "false" gives 4, stored 4 with "true" gives 7. The override is applied to a local
// copy, so the record itself does not change.
CDBHost::HostFlags CDBHost::getFlags() const
{
    HostFlags flags = m_Data->Flags;
    const QString https = CKernel::sSettings()->getSettingAsString(CSetting::ENABLE_HTTPS_HOSTSERVER);
    const HostFlags httpsBits = HostFlags(CDBHostFlag::UseHttpsForPublish) | CDBHostFlag::HttpsUsedByClients;
    if (https == QLatin1String("false"))
        flags &= ~httpsBits;
    else if (https == QLatin1String("true"))
        flags |= httpsBits;
    return flags;
}

// ---- URL -------------------------------------------------------------------

bool CDBHost::supportsKMPv3(const QString &key) const
{
    // Needs a KM2 URL and a server version of at least 3.5.4. The parts are compared as numbers,
    // from major to patch: 3.5.3 fails, while 3.5.4, 3.10.0 and 4.0.0 pass.
    if (isEmpty() || getUrl(key).logicalProtocol() != CTransferUrl::eKM2)
        return false;
    const int major = getServerVersionMajor();
    const int minor = getServerVersionMinor();
    if (major != 3)
        return major > 3;
    if (minor != 5)
        return minor > 5;
    return getServerVersionPatch() >= 4;
}

CTransferUrl CDBHost::getUrl(const QString &key) const
{
    const CDBHostData *d = m_Data.constData();
    // The key matters only while no decrypted URL is cached; after that it is not looked at, even
    // when empty. An empty result is not remembered, so the next call decrypts again.
    if (d->Url.isEmpty()) {
        if (key.isEmpty()) {
            kmPrintAssert("!key.isEmpty()", __FILE__, __LINE__, nullptr);
            return CTransferUrl();
        }
        // A cache beside the stored bytes: filled in place so that every copy
        // sharing the data decrypts only once.
        const_cast<CDBHostData *>(d)->Url = CTransferUrl::fromLocalEncrypted(d->URL, key);
    }
    return d->Url;
}

// Sets both forms together; without a key the record stays as it was. An empty URL is stored as
// empty bytes rather than encrypted, which lets isValid() recognise it as missing.
void CDBHost::setUrl(const CTransferUrl &url, const QString &key)
{
    if (key.isEmpty()) {
        kmPrintAssert("!key.isEmpty()", __FILE__, __LINE__, nullptr);
        return;
    }
    m_Data->Url = url;
    m_Data->URL = url.isEmpty() ? QByteArray() : CTransferUrl::toLocalEncrypted(url, key);
}

void CDBHost::setEncryptedUrl(QByteArray encryptedUrl)
{
    // Equal bytes keep the decrypted copy, and reading through constData() avoids detaching shared
    // data for nothing.
    if (m_Data.constData()->URL == encryptedUrl)
        return;
    m_Data->URL = encryptedUrl;
    // The decrypted copy belongs to the previous bytes; if it stayed, getUrl() would go on
    // returning the old URL.
    if (!m_Data.constData()->Url.isEmpty())
        m_Data->Url = CTransferUrl();
}

// ---- setters ---------------------------------------------------------------

void CDBHost::setID(unsigned int id) { m_Data->ID = id; }
void CDBHost::setRegistrationID(unsigned int registrationID) { m_Data->RegistrationID = registrationID; }
void CDBHost::setHostName(QString hostName) { m_Data->HostName = hostName; }

void CDBHost::setServerVersion(QString serverVersion)
{
    // data() detaches once, and the text and its three number parts are then written to the same
    // block, so they change together.
    CDBHostData *d = m_Data.data();
    d->ServerVersion = serverVersion;
    splitVersionNumber(serverVersion, d->ServerVersionMajor, d->ServerVersionMinor,
        d->ServerVersionPatch);
}

void CDBHost::setPollFrequency(qint64 pollFrequency) { m_Data->PollFrequency = pollFrequency; }
void CDBHost::setStatisticFactor(qint64 statisticFactor) { m_Data->StatisticFactor = statisticFactor; }
void CDBHost::setSnapshotThreshold(qint64 snapshotThreshold)
{
    m_Data->SnapshotThreshold = snapshotThreshold;
}
void CDBHost::setDefaultReadConfirmationMaxAge(qint64 maxAge)
{
    m_Data->DefaultReadConfirmationMaxAge = maxAge;
}
void CDBHost::setDefaultSoftLockMaxAge(qint64 maxAge) { m_Data->DefaultSoftLockMaxAge = maxAge; }
void CDBHost::setFlags(HostFlags flags) { m_Data->Flags = flags; }
void CDBHost::setFlag(CDBHostFlag::Flag flag, bool on) { m_Data->Flags.setFlag(flag, on); }
void CDBHost::setLastStatisticPollTime(qint64 msecs) { m_Data->LastStatisticPollTime = msecs; }
void CDBHost::setStatisticPollFlag(bool flag) { m_Data->StatisticPollFlag = flag; }

// Takes the server time in seconds and keeps server minus local, positive when the server is
// ahead: 1000 against a local clock of 990400 ms gives 990 and a difference of 10.
void CDBHost::setTimeDiffFromServerTime(qint64 serverTime)
{
    const quint32 now = quint32(CClock::instance()->currentMSecsSinceEpoch() / 1000);
    const qint64 diff = serverTime - qint64(now);
    // Logged before the assignment, so that the old difference is still there to print. The
    // narrowing to 32 bits affects only the printed date, not the difference.
    KM_WARNING << "serverTime:"
               << QDateTime::fromSecsSinceEpoch(qint64(quint32(serverTime)), Qt::UTC)
               << "systemTime:" << now << m_Data.constData()->TimeDiffFromServer << "->" << diff;
    m_Data->TimeDiffFromServer = diff;
}

// Names a column, a data field and a setter for each stored value. Going through
// setServerVersion() and setEncryptedUrl() keeps the version parts and the decrypted URL in step
// with what is loaded. The poll time, poll flag and server time difference have no column here.
void CDBHost::copyFields()
{
    using CDBObjectPrivate::columnType;
    using CDBObjectPrivate::FlagsAsIntPrivate;
    // The name the flag set is known by in the meta-type system, beside the
    // template's own.
    static const int hostFlagsType = qRegisterMetaType<HostFlags>("CDBHostFlag::HostFlags");
    Q_UNUSED(hostFlagsType)
    copyField(QStringLiteral("ID"), &CDBHostData::ID, &CDBHost::setID);
    copyField(QStringLiteral("RegistrationID"), &CDBHostData::RegistrationID,
        &CDBHost::setRegistrationID);
    copyField(QStringLiteral("HostName"), &CDBHostData::HostName, &CDBHost::setHostName,
        columnType<EmptyStringIfNull>());
    copyField(QStringLiteral("ServerVersion"), &CDBHostData::ServerVersion,
        &CDBHost::setServerVersion, columnType<EmptyStringIfNull>());
    copyField(QStringLiteral("PollFrequency"), &CDBHostData::PollFrequency, &CDBHost::setPollFrequency);
    copyField(QStringLiteral("StatisticFactor"), &CDBHostData::StatisticFactor,
        &CDBHost::setStatisticFactor);
    copyField(QStringLiteral("SnapshotThreshold"), &CDBHostData::SnapshotThreshold,
        &CDBHost::setSnapshotThreshold);
    copyField(QStringLiteral("DefaultReadConfirmationMaxAge"),
        &CDBHostData::DefaultReadConfirmationMaxAge, &CDBHost::setDefaultReadConfirmationMaxAge);
    copyField(QStringLiteral("DefaultSoftLockMaxAge"), &CDBHostData::DefaultSoftLockMaxAge,
        &CDBHost::setDefaultSoftLockMaxAge);
    copyField(QStringLiteral("URL"), &CDBHostData::URL, &CDBHost::setEncryptedUrl,
        columnType<EmptyByteArrayIfNull>());
    // Tied to the stored field, not to getFlags(), so the HTTPS override does not enter the column
    // through this mapping.
    copyField(QStringLiteral("Flags"), &CDBHostData::Flags, &CDBHost::setFlags,
        columnType<FlagsAsIntPrivate>());
}

QDebug operator<<(QDebug debug, const CDBHost &host)
{
    debug.noquote().nospace() << host.toString();
    return debug;
}
