/*
 * Plays the host for space, statistics, blob, upload and log calls. Each call goes through take(),
 * which runs the hooks, writes the journal and hands out the next scripted reply of that kind; the
 * caller then copies the reply's named values into its out-parameters. getLog() goes further: it
 * serves messages that publishMessage() put into a log per space and type, and feeds them to the
 * real message crypter. Scripts, hooks, journal and logs share one mutex, which is released while
 * hooks or the crypter run.
 */
#include "support/FakeHostTransfer.h"

#include <QBuffer>
#include <QFile>
#include <QMutexLocker>
#include <QTemporaryDir>

#include "core/Space.h"
#include "cryptography/KeyAES.h"
#include "events/Event.h"
#include "fs/File.h"
#include "IniFile/XMLReader.h"
#include "misc/Path.h"
#include "support/TaskTestUtil.h"
#include "transfer/KM2Protocol.h"
#include "transfer/MessageCrypter.h"
#include "db/TransferUrl.h"

void CFakeHostTransfer::script(const QString &kind, bool ok, const ATransfer &result, const QVariantMap &out)
{
    QMutexLocker locker(&m_Mutex);
    Reply reply;
    reply.ok = ok;
    reply.result = result;
    reply.out = out;
    // Replies of one kind are used in the order they were scripted, one per call, and do not
    // repeat.
    m_Scripts[kind].enqueue(reply);
}

QList<CFakeHostTransfer::Call> CFakeHostTransfer::journal() const
{
    QMutexLocker locker(&m_Mutex);
    return m_Journal;
}

QList<CFakeHostTransfer::Call> CFakeHostTransfer::calls(const QString &kind) const
{
    QMutexLocker locker(&m_Mutex);
    QList<Call> calls;
    for (const Call &call : m_Journal) {
        if (call.kind == kind)
            calls.append(call);
    }
    return calls;
}

void CFakeHostTransfer::clear()
{
    // Empties scripts, per-kind actions, journal and message logs. The hook from setOnCall() stays
    // in place.
    QMutexLocker locker(&m_Mutex);
    m_Scripts.clear();
    m_Actions.clear();
    m_Journal.clear();
    m_Logs.clear();
}

void CFakeHostTransfer::onCall(const QString &kind, const std::function<void()> &action)
{
    QMutexLocker locker(&m_Mutex);
    // An empty function takes the action away again, so take() can treat a missing entry and an
    // empty function alike.
    if (action)
        m_Actions.insert(kind, action);
    else
        m_Actions.remove(kind);
}

void CFakeHostTransfer::setOnCall(const std::function<void(const Call &)> &onCall)
{
    QMutexLocker locker(&m_Mutex);
    m_OnCall = onCall;
}

CFakeHostTransfer::Reply CFakeHostTransfer::take(const QString &kind, const QVariantList &arguments)
{
    std::function<void()> action;
    std::function<void(const Call &)> onCall;
    {
        // The hooks are copied under the lock but run without it, so they may call script(),
        // publishMessage() or journal(), which lock the mutex themselves.
        QMutexLocker locker(&m_Mutex);
        action = m_Actions.value(kind);
        onCall = m_OnCall;
    }
    if (action)
        action();
    if (onCall)
        onCall(Call {kind, arguments});
    // The journal entry and the choice of the reply come after the hooks. A hook thus does not
    // find the current call in the journal, but a reply it scripts can still answer this very call
    // if the queue was empty.
    QMutexLocker locker(&m_Mutex);
    m_Journal.append(Call {kind, arguments});
    QQueue<Reply> &queue = m_Scripts[kind];
    if (!queue.isEmpty())
        return queue.dequeue();
    Reply unscripted;
    // This flag lets getLog() tell a call nobody scripted from a scripted failure; the other calls
    // simply pass the protocol error on.
    unscripted.scripted = false;
    unscripted.result = ATransfer::makeProtocolError(
        false, ATransfer::eNoJob, ATransfer::eProtocolNoData, CHTTPImpl::CStatus());
    return unscripted;
}

bool CFakeHostTransfer::pingServer(
    const CTransferUrl &url, QFlags<CDBHostFlag::Flag> hostFlags, CXMLReader &reply, ATransfer &result)
{
    // The journal keeps the URL as text and the flags as a number, so tests can compare arguments
    // as plain values.
    const Reply scripted
        = take(QStringLiteral("pingServer"), {url.toLogicalProtocolString(CTransferUrl::UrlComponents(0xFF)), int(hostFlags)});
    result = scripted.result;
    // Without a scripted "reply" the caller's reader is left as it came in.
    if (scripted.out.contains(QStringLiteral("reply")))
        reply.loadInXMLByString(scripted.out.value(QStringLiteral("reply")).toString());
    return scripted.ok;
}

bool CFakeHostTransfer::createSpace(unsigned long long deviceID, const CTransferUrl &serverURL,
    QFlags<CDBHostFlag::Flag> hostFlags, unsigned int repositoryID, const QString &contractNumber,
    const QString &spaceName, unsigned int reserved, const QString &publicKeyID, const QString &userName,
    const QString &eMail, const QString &languageCode, unsigned int regServerUserID, bool dataRetention,
    CTransferUrl &newSpaceURL, ATransfer &result)
{
    const Reply scripted = take(QStringLiteral("createSpace"),
        {deviceID, serverURL.toLogicalProtocolString(CTransferUrl::UrlComponents(0xFF)), int(hostFlags), repositoryID, contractNumber, spaceName, reserved,
            publicKeyID, userName, eMail, languageCode, regServerUserID, dataRetention});
    result = scripted.result;
    // The new URL depends on the scripted value alone, not on `ok`, so a failing call can hand one
    // out too.
    if (scripted.out.contains(QStringLiteral("url")))
        newSpaceURL.setEncodedUrl(scripted.out.value(QStringLiteral("url")).toString().toUtf8());
    return scripted.ok;
}

bool CFakeHostTransfer::deleteSpace(const CTransferUrl &spaceURL, QFlags<CDBHostFlag::Flag> serverFlags,
    quint32 spaceID, const QString &userName, ATransfer &result)
{
    const Reply scripted
        = take(QStringLiteral("deleteSpace"), {spaceURL.toLogicalProtocolString(CTransferUrl::UrlComponents(0xFF)), int(serverFlags), spaceID, userName});
    result = scripted.result;
    return scripted.ok;
}

// Installs the fake for the guard's lifetime and remembers the double before it. The guard does
// not delete the fake, which must outlive it.
CFakeHostTransferGuard::CFakeHostTransferGuard(CFakeHostTransfer *fake)
    : m_Previous(CHostTransfer::setDoubleForTesting(fake))
{
}

CFakeHostTransferGuard::~CFakeHostTransferGuard()
{
    CHostTransfer::setDoubleForTesting(m_Previous);
}

int CFakeHostTransfer::getStatistics(const CTransferUrl &hostURL, QString &hostName,
    QFlags<CDBHostFlag::Flag> hostFlags, const QString &spaceIDs, const QString &metaTypes, CXMLReader &reply,
    ATransfer &result)
{
    // The host name is recorded as the caller passed it, before a scripted "hostName" may replace
    // it below.
    const Reply scripted = take(QStringLiteral("getStatistics"),
        {hostURL.toLogicalProtocolString(CTransferUrl::UrlComponents(0xFF)), hostName, int(hostFlags), spaceIDs,
            metaTypes});
    result = scripted.result;
    if (scripted.out.contains(QStringLiteral("reply")))
        reply.loadInXMLByString(scripted.out.value(QStringLiteral("reply")).toString());
    if (scripted.out.contains(QStringLiteral("hostName")))
        hostName = scripted.out.value(QStringLiteral("hostName")).toString();
    // A scripted "rc" wins over `ok`: with rc 3 the call returns 3 even when ok is false. Without
    // it, success is 0 and failure -1.
    if (scripted.out.contains(QStringLiteral("rc")))
        return scripted.out.value(QStringLiteral("rc")).toInt();
    return scripted.ok ? 0 : -1;
}

bool CFakeHostTransfer::getBlob(const CProgressReference &ref, const QString &name, const CTransferUrl &url,
    const CPath &folder, QFlags<CDBHostFlag::Flag> flags, uint spaceId, ATransfer &result)
{
    Q_UNUSED(ref)
    const Reply scripted = take(QStringLiteral("getBlob"),
        {name, url.toLogicalProtocolString(CTransferUrl::UrlComponents(0xFF)), folder.absolutePathAndName(),
            int(flags), spaceId});
    // A missing value reads as 0 and leaves time alone. A positive one simulates a slow transfer,
    // but takes effect only while a CFakeClock is the installed clock.
    const qint64 advance = scripted.out.value(QStringLiteral("advanceMs")).toLongLong();
    if (advance > 0) {
        if (CFakeClock *clock = dynamic_cast<CFakeClock *>(CClock::instance()))
            clock->advance(advance);
    }
    result = scripted.result;
    // A file is written only on success and with scripted content; otherwise the folder stays
    // untouched.
    if (scripted.ok && scripted.out.contains(QStringLiteral("content"))) {
        CPath target = folder;
        target.append(CPath(name));
        QFile file(target.absolutePathAndName());
        // Opening for writing replaces an existing file but does not create the folder, which must
        // be there already. The flush brings out write errors that buffering would hide until the
        // file closes.
        if (!file.open(QIODevice::WriteOnly)
            || file.write(scripted.out.value(QStringLiteral("content")).toByteArray()) < 0 || !file.flush()) {
            // A local write error replaces the scripted success, so the caller gets a failure that
            // names the destination.
            result = ATransfer::makeProtocolError(
                false, ATransfer::eGetBlob, ATransfer::eProtocolWritingDestination, CHTTPImpl::CStatus());
            return false;
        }
    }
    return scripted.ok;
}

bool CFakeHostTransfer::uploadCall(const QString &call, const QVariantList &args,
    ATransferProtocol::CLogPosPtr &newPosition, ATransfer &result)
{
    const Reply scripted = take(call, args);
    result = scripted.result;
    // Only a successful "putLog" with a scripted "logPos" sets the position; other upload calls
    // leave the caller's pointer as it is.
    if (scripted.ok && call == QLatin1String("putLog") && scripted.out.contains(QStringLiteral("logPos"))) {
        newPosition = ATransferProtocol::CLogPosPtr(
            new CKM2Protocol::CKM2LogPos(scripted.out.value(QStringLiteral("logPos")).toString()));
    }
    return scripted.ok;
}

namespace {
QString fakeHostTransferLogPos(qint64 page, int index)
{
    // Page 5 and index 3 give "5_3".
    return QStringLiteral("%1_%2").arg(page).arg(index);
}
} // namespace

int CFakeHostTransfer::publishMessage(quint32 spaceID, CTransferTypes::Type type, const QByteArray &data)
{
    QMutexLocker locker(&m_Mutex);
    QList<QByteArray> &log = m_Logs[qMakePair(spaceID, int(type))];
    log.append(data);
    // The size after appending is also the index just behind the new message: the first message
    // has index 0 and returns 1.
    return log.size();
}

QByteArray CFakeHostTransfer::encryptMessage(const CSpace &space, const QByteArray &records)
{
    // The crypter encrypts from a file, so the records take a detour through a temporary folder
    // that is removed on return. An empty array tells the caller that the folder or the file could
    // not be made.
    QTemporaryDir dir;
    if (!dir.isValid())
        return QByteArray();
    const CPath path(dir.filePath(QStringLiteral("message")));
    CFile file;
    CMessageCrypter writer(file);
    if (!writer.writeUnencryptedMessageFile(records, path))
        return QByteArray();
    // Required by the call, but its content is dropped here.
    QList<CEvent> taskEvents;
    return CMessageCrypter::encryptMessageFromFile([] { return true; }, space.getSpaceKeyBytes(), path, taskEvents);
}

CFakeHostTransfer *CFakeHostTransfer::installed()
{
    // Null when no double is installed or when it is of another class.
    return dynamic_cast<CFakeHostTransfer *>(CHostTransfer::doubleForTesting());
}

bool CFakeHostTransfer::getLog(const QSharedPointer<CSpace> &space, const ATransferProtocol::CLogPosPtr &position,
    const CTransferUrl &url, const CPath &file, CTransferTypes::Type type, uint spaceId, bool kmpv3ByDefault,
    CHostTransferLogPass &pass, ATransfer &result)
{
    Q_UNUSED(url)
    Q_UNUSED(file)
    const QString from = position ? position->toString() : QString();
    const Reply scripted = take(QStringLiteral("getLog"), {spaceId, int(type), from, kmpv3ByDefault});
    // Time moves before the outcome is looked at, so a scripted failure can cost time as well.
    const qint64 advance = scripted.out.value(QStringLiteral("advanceMs")).toLongLong();
    if (advance > 0) {
        if (CFakeClock *clock = dynamic_cast<CFakeClock *>(CClock::instance()))
            clock->advance(advance);
    }
    // Only a scripted failure stops here. An unscripted call goes on to serve the log, and the
    // next step swaps the error from take() for a default result.
    if (scripted.scripted && !scripted.ok) {
        result = scripted.result;
        return false;
    }
    result = scripted.scripted ? scripted.result : ATransfer();
    pass.kmpv3 = scripted.out.value(QStringLiteral("kmpv3")).toBool();
    const int pageSize = scripted.out.value(QStringLiteral("pageSize"), 10).toInt();
    // The page number is merely carried into the new positions; the offset alone selects messages.
    // A missing position starts at the first message.
    const qint64 logPage = position && position->getPage() > 0 ? position->getPage() : 0;
    const int start = position && position->getOffset() > 0 ? int(position->getOffset()) : 0;
    QList<QByteArray> page;
    {
        QMutexLocker locker(&m_Mutex);
        // With offset 10 and page size 10, a log of 25 messages yields indexes 10 to 19. An offset
        // at or past the end yields nothing, and the call still succeeds. The page is a copy, so
        // the lock is not held while the crypter works.
        page = m_Logs.value(qMakePair(quint32(spaceId), int(type))).mid(start, pageSize);
    }
    QSharedPointer<CSpace> target = space;
    for (int i = 0; i < page.size(); ++i) {
        // Set before the crypter sees the message, so it holds even if that message is then
        // refused.
        pass.messagesFound = true;
        QByteArray data = page.at(i);
        // The buffer reads from `data` without owning it, so `data` has to be declared first and
        // outlive it.
        QBuffer device(&data);
        if (!device.open(QIODevice::ReadOnly))
            break;
        const int index = start + i;
        // Message IDs are unique in a Space: the crypter skips a known one.
        const QByteArray id = QByteArray::number(type).append('-').append(QByteArray::number(index)).leftJustified(
            32, '0');
        // Points behind this message, so that a later call from there begins with the following
        // one: after index 4 of page 0 it is "0_5".
        const QString next = fakeHostTransferLogPos(logPage, index + 1);
        const bool taken = CMessageCrypter::processMessageData([] { return true; }, &device, id,
            fakeHostTransferLogPos(logPage, index), target, [] { return true; }, type, COptional<QString>(next));
        // A refused message ends the pass before the position moves, so messages behind it are not
        // skipped. The messages taken so far keep their effect, and the call still returns true.
        if (!taken)
            break;
        // The crypter stored the position with the events; the Space's
        // memory follows, as the protocols do it.
        bool moved = false;
        // One real move is enough to set the flag, and later messages that do not move the
        // position leave it set.
        if (target && target->setLogPosition(type, next, false, &moved) && moved)
            pass.logPosModified = true;
    }
    return true;
}
