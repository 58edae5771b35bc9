#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QtGlobal>

#include "db/TransferUrl.h"

// The text of one signed KMPv3 command request. A command builds one, adds
// its path segments and arguments in its wire order, signs it last
// (addAuthArg) and asks for the URL:
//
//     CV3Args a(true, offset, "getblob");
//     a.addPath("/" + name);            // "/B1"
//     a.addSpidRid(spaceUrl, rid);      // "/spid~7/rid~0"
//     a.addArg("boff", qint64(0));      // "/boff~0"
//     a.addAuthArg(spaceUrl, true);     // "/pv~2/ts~1700000000/auth~<43 chars>"
//
// "auth" is the unpadded Base64url SHA-256 of the command, everything added
// before it ("pv" included), the "ts" argument and the Space key: the key
// never travels. Values are written raw, never escaped; the URL type encodes
// the path for the wire. A plain value, built and used on one thread.
class CV3Args
{
public:
    // The placeholder that stands for "no length query" of a chunked upload.
    CV3Args();
    CV3Args(bool useProtocolVersion, qint64 serverTimeOffset, const QByteArray &cmd);

    // Appends the text as it is; callers give each segment its leading "/".
    void addPath(const QByteArray &path);
    void addPath(const QString &path);
    void addPath(const char *path);

    // "/" + name + "~" + value; numbers in decimal with their sign.
    static QByteArray mkArg(const QByteArray &name, const QByteArray &value);
    static QByteArray mkArg(const QByteArray &name, const QString &value);
    static QByteArray mkArg(const QByteArray &name, qint64 value);
    static QByteArray mkArg(const QByteArray &name, quint64 value);

    void addArg(const QByteArray &name, const QByteArray &value);
    void addArg(const QByteArray &name, qint64 value);
    void addArg(const QByteArray &name, quint64 value);
    void addArg(const QByteArray &name, int value) { addArg(name, qint64(value)); }

    // "spid" (the URL's user name) and then "rid".
    void addSpidRid(const CTransferUrl &url, qint64 rid);

    // Signs the request: "pv" when asked for, "ts" when withTs, then "auth".
    void addAuthArg(const QByteArray &key, bool withTs);
    // The same with the URL's password (the Space key) as key.
    void addAuthArg(const CTransferUrl &url, bool withTs);

    QByteArray getAuthCode() const;
    // Bytes of the command and of the path with its arguments.
    int size() const;
    bool isPlaceholder() const { return m_Cmd.isEmpty(); }
    // The request URL below the base URL's path, without the base's restore
    // id; user information is kept (the transport removes it).
    CTransferUrl getUrl(const CTransferUrl &base, bool withoutCommand = false) const;

    // The one form of a KMPv3 request URL in log lines: scheme, host, port
    // and path, with the values of "auth", "u_p" and "k" as "***".
    static QString toLogString(const CTransferUrl &url);

private:
    bool m_UseProtocolVersion = false;
    qint64 m_ServerTimeOffset = 0;
    QByteArray m_Cmd;
    QByteArray m_PathAndArgs;
    QByteArray m_Auth;
};

// A point in time: milliseconds since 1970-01-01 00:00 UTC.
class CKMPv3TimeDiff;
class CKMPv3Time
{
public:
    CKMPv3Time() = default;
    explicit CKMPv3Time(qint64 msSinceEpoch)
        : m_MsSinceEpoch(msSinceEpoch)
    {
    }
    explicit CKMPv3Time(const QDateTime &time);
    // The current UTC time of the clock seam.
    static CKMPv3Time now();
    qint64 getMsSinceEpoch() const { return m_MsSinceEpoch; }

private:
    qint64 m_MsSinceEpoch = 0;
};

// A duration in milliseconds.
class CKMPv3TimeDiff
{
public:
    CKMPv3TimeDiff() = default;
    explicit CKMPv3TimeDiff(qint64 ms)
        : m_MsDiff(ms)
    {
    }

    static const CKMPv3TimeDiff oneSecond;
    static const CKMPv3TimeDiff oneMinute;

    CKMPv3TimeDiff operator*(int factor) const { return CKMPv3TimeDiff(m_MsDiff * factor); }
    CKMPv3TimeDiff operator+(const CKMPv3TimeDiff &other) const { return CKMPv3TimeDiff(m_MsDiff + other.m_MsDiff); }
    bool operator<(const CKMPv3TimeDiff &other) const { return m_MsDiff < other.m_MsDiff; }
    bool operator>(const CKMPv3TimeDiff &other) const { return m_MsDiff > other.m_MsDiff; }
    bool isZero() const { return m_MsDiff == 0; }
    // The count; a negative one is a caller's fault and gives 0.
    qint64 toMsec() const;

private:
    qint64 m_MsDiff = 0;
};

inline CKMPv3TimeDiff operator*(int factor, const CKMPv3TimeDiff &diff)
{
    return diff * factor;
}

inline CKMPv3Time operator+(const CKMPv3Time &time, const CKMPv3TimeDiff &diff)
{
    return CKMPv3Time(time.getMsSinceEpoch() + diff.toMsec());
}
