/*
 * Assembles a request as one growing text and closes it with a hash over that text and a key.
 * While m_Auth is empty the request is open for paths and arguments; addAuthArg() fills it, and
 * from then on the assertions object to additions and to a second signing. The URL and the size
 * are read after that, except that commands starting with "public" may go unsigned. The small time
 * types at the end wrap millisecond counts.
 */
#include "transfer/V3Args.h"

#include <QRegularExpression>

#include "cryptography/HashSha256.h"
#include "kernel/Global.h"
#include "misc/Clock.h"

const CKMPv3TimeDiff CKMPv3TimeDiff::oneSecond(1000);
const CKMPv3TimeDiff CKMPv3TimeDiff::oneMinute(60000);

CV3Args::CV3Args() = default;

CV3Args::CV3Args(bool useProtocolVersion, qint64 serverTimeOffset, const QByteArray &cmd)
    : m_UseProtocolVersion(useProtocolVersion)
    , m_ServerTimeOffset(serverTimeOffset)
    , m_Cmd(cmd)
{
    KM_ASSERT(!m_Cmd.isEmpty());
}

void CV3Args::addPath(const QByteArray &path)
{
    KM_ASSERT(m_Auth.isEmpty());
    m_PathAndArgs += path;
}

void CV3Args::addPath(const QString &path)
{
    addPath(path.toUtf8());
}

void CV3Args::addPath(const char *path)
{
    addPath(QByteArray(path));
}

QByteArray CV3Args::mkArg(const QByteArray &name, const QByteArray &value)
{
    return QByteArrayLiteral("/") + name + '~' + value;
}

QByteArray CV3Args::mkArg(const QByteArray &name, const QString &value)
{
    return mkArg(name, value.toUtf8());
}

QByteArray CV3Args::mkArg(const QByteArray &name, qint64 value)
{
    return mkArg(name, QByteArray::number(value));
}

QByteArray CV3Args::mkArg(const QByteArray &name, quint64 value)
{
    return mkArg(name, QByteArray::number(value));
}

void CV3Args::addArg(const QByteArray &name, const QByteArray &value)
{
    KM_ASSERT(m_Auth.isEmpty());
    m_PathAndArgs += mkArg(name, value);
}

void CV3Args::addArg(const QByteArray &name, qint64 value)
{
    addArg(name, QByteArray::number(value));
}

void CV3Args::addArg(const QByteArray &name, quint64 value)
{
    addArg(name, QByteArray::number(value));
}

void CV3Args::addSpidRid(const CTransferUrl &url, qint64 rid)
{
    addArg("spid", url.getUserName().toUtf8());
    addArg("rid", rid);
}

// For "getblob" with the path "/B1" the hash runs over "getblob/B1/pv~2/ts~1700000000" followed by
// the key. This is the order in which the parts stand in the request, so "ts" must be appended
// unchanged after hashing.
void CV3Args::addAuthArg(const QByteArray &key, bool withTs)
{
    KM_ASSERT(m_Auth.isEmpty());
    if (m_UseProtocolVersion)
        m_PathAndArgs += mkArg("pv", qint64(2));
    QByteArray ts;
    if (withTs) {
        const qint64 seconds = CClock::instance()->currentMSecsSinceEpoch() / 1000;
        // The offset counts seconds, like the value it is added to: a clock at 1700000005999 ms
        // and an offset of -5 give "ts~1700000000".
        ts = mkArg("ts", m_ServerTimeOffset + seconds);
    }
    const QByteArray digest = CHashSha256::hash(m_Cmd + m_PathAndArgs + ts + key);
    m_Auth = digest.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    m_PathAndArgs += ts;
    m_PathAndArgs += mkArg("auth", m_Auth);
}

void CV3Args::addAuthArg(const CTransferUrl &url, bool withTs)
{
    addAuthArg(url.getPassword().toUtf8(), withTs);
}

QByteArray CV3Args::getAuthCode() const
{
    KM_ASSERT(!m_Auth.isEmpty());
    return m_Auth;
}

int CV3Args::size() const
{
    KM_ASSERT(!m_Auth.isEmpty() || m_Cmd.startsWith("public"));
    return m_Cmd.size() + m_PathAndArgs.size();
}

CTransferUrl CV3Args::getUrl(const CTransferUrl &base, bool withoutCommand) const
{
    KM_ASSERT(!m_Auth.isEmpty() || m_Cmd.startsWith("public"));
    // Leaving out the command changes only the path; the signature still covers it.
    const QByteArray text
        = withoutCommand ? QByteArrayLiteral("/") + m_PathAndArgs : QByteArrayLiteral("/") + m_Cmd + m_PathAndArgs;
    CTransferUrl url(base);
    url.setPath(base.getPath() + CTransferPath(QString::fromUtf8(text)));
    url.removeRestoreID();
    return url;
}

QString CV3Args::toLogString(const CTransferUrl &url)
{
    static const QRegularExpression secretArgs(QStringLiteral("/(auth|u_p|k)~[^/]*"));
    QString text = url.toLogString();
    text.replace(secretArgs, QStringLiteral("/\\1~***"));
    return text;
}

CKMPv3Time::CKMPv3Time(const QDateTime &time)
    : m_MsSinceEpoch(time.toMSecsSinceEpoch())
{
}

CKMPv3Time CKMPv3Time::now()
{
    return CKMPv3Time(CClock::instance()->currentMSecsSinceEpoch());
}

qint64 CKMPv3TimeDiff::toMsec() const
{
    // Adding a difference to a time uses this value, so past the assertion a negative one leaves
    // the time where it was.
    KM_ASSERT(m_MsDiff >= 0);
    return m_MsDiff < 0 ? 0 : m_MsDiff;
}
