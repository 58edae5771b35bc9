/*
 * Drives two agents, alice and bob, in a sandbox through their HTTP API and checks that what one
 * writes reaches the other. start() launches the sandbox and logs both in; createSpace() and then
 * inviteAndJoin() fill in the Space IDs and folders that the transfer helpers work on, so the
 * calls belong in this order. Waits on the agents poll through CAgentApiClient::spinUntil() with a
 * time limit, and steps that end in fail() leave their reason, with the log tails, in m_LastError.
 */
#include "support/TwoAgentRoad.h"

#include <algorithm>
#include <cstdio>

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSaveFile>
#include <QTimer>

namespace {

// The top bit marks an invitation among the Space IDs of "getSpaces".
constexpr quint32 kTwoAgentRoadInvitationBit = 0x80000000u;

// Lower-case hex. A file that cannot be read gives an empty string, which equals no real digest,
// so waitForBobsBytes() counts a file that has not arrived as missing.
QString twoAgentRoadMd5(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    QCryptographicHash hash(QCryptographicHash::Md5);
    if (!hash.addData(&file))
        return QString();
    return QString::fromLatin1(hash.result().toHex());
}

} // namespace

QJsonObject e2eDoubleControl(quint16 port, const QString &route, const QJsonObject &post, bool isPost)
{
    QNetworkAccessManager network;
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/_control/%2").arg(port).arg(route)));
    QNetworkReply *reply = nullptr;
    // A body that is not empty makes the request a POST by itself; isPost is needed just for a
    // POST with an empty object.
    if (isPost || !post.isEmpty()) {
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        reply = network.post(request, QJsonDocument(post).toJson(QJsonDocument::Compact));
    } else {
        reply = network.get(request);
    }
    // The reply finishes through events of this thread, so a local loop has to run. If it is
    // already finished, the signal is past and waiting for it would use up the whole timeout.
    if (!reply->isFinished()) {
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        // The loop is the timer's context object: when the reply comes first, the pending timer
        // goes with the loop.
        QTimer::singleShot(60000, &loop, &QEventLoop::quit);
        loop.exec();
    }
    // A timeout and a body that is no JSON object both give an empty object. The HTTP status is
    // not looked at.
    const QJsonObject value = reply->isFinished() ? QJsonDocument::fromJson(reply->readAll()).object() : QJsonObject();
    reply->abort();
    delete reply;
    return value;
}

CTwoAgentRoad::CTwoAgentRoad(const QString &root)
    : m_Root(root)
{
}

// The clients go before the run that holds the agents they talk to.
CTwoAgentRoad::~CTwoAgentRoad()
{
    m_Alice.reset();
    m_Bob.reset();
    m_Run.reset();
}

// Returns false in every case, so a step can report and leave in one statement.
bool CTwoAgentRoad::fail(const QString &what)
{
    failure(what);
    return false;
}

// Replaces the previous error. The log tails are read at this moment, so they show the agents as
// they were when the step failed; before a run exists the text stands alone.
QString CTwoAgentRoad::failure(const QString &what)
{
    m_LastError = what;
    if (m_Run) {
        for (const QString &agent : {QStringLiteral("alice"), QStringLiteral("bob")})
            m_LastError += QStringLiteral("\n--- end of %1's log ---\n%2")
                               .arg(agent, QString::fromUtf8(m_Run->agentLogTail(agent, 40)));
        m_LastError += QStringLiteral("\n--- launcher ---\n") + QString::fromUtf8(m_Run->output().right(2000));
    }
    return m_LastError;
}

QStringList CTwoAgentRoad::newMainThreadReports()
{
    QStringList found;
    if (!m_Run)
        return found;
    for (const QString &agent : {QStringLiteral("alice"), QStringLiteral("bob")}) {
        const QStringList reports = m_Run->mainThreadReports(agent);
        // A reference into the map, so the update below lasts until the next call; an agent not
        // yet entered starts at 0. With 2 seen and 5 reports now, those at index 2, 3 and 4 are
        // returned and the count becomes 5.
        int &seen = m_MainThreadReportsSeen[agent];
        for (int i = seen; i < reports.size(); ++i)
            found.append(agent + QStringLiteral(": ") + reports.at(i));
        // The count does not go down if a shorter list comes back, so reports already returned are
        // not returned again.
        seen = qMax(seen, int(reports.size()));
    }
    return found;
}

QStringList CTwoAgentRoad::testLauncherOptions()
{
    return {QStringLiteral("--poll-interval"), QString::number(kPollS), QStringLiteral("--poll-floor"),
        QString::number(kPollS), QStringLiteral("--kmpv3-poll-ms"), QString::number(kKMPv3PollMs)};
}

// Depends on the user name alone, so the passwords start() writes to the launcher and the ones
// login() sends agree without being stored.
QString CTwoAgentRoad::password(const QString &user)
{
    return QStringLiteral("%1-Sandbox-Pw-7").arg(user);
}

bool CTwoAgentRoad::login(CAgentApiClient &client, const QString &user)
{
    // The agent's API may still be coming up: its port answers once it listens.
    CAgentApiReply reply;
    // Polling ends with the first reply received, good or bad: a refused login is an answer and is
    // not repeated. The check after the loop tells the two apart.
    const bool answered = CAgentApiClient::spinUntil(
        [&] {
            reply = client.call(QStringLiteral("login"),
                {{QStringLiteral("username"), user}, {QStringLiteral("password"), password(user)}}, 60000);
            return reply.received;
        },
        kStepMs);
    if (!answered || !reply.ok())
        return fail(QStringLiteral("login of %1: %2").arg(user, reply.describe()));
    return true;
}

bool CTwoAgentRoad::start(const QStringList &launcherOptions, const QStringList &agentOptions)
{
    m_Run.reset(new CSandboxRun(m_Root, m_Root + QStringLiteral("/sandbox"),
        {QStringLiteral("alice"), QStringLiteral("bob")}, launcherOptions, agentOptions));
    // One password per line, in the same order as the agent names given to the run above.
    m_Run->write((password(QStringLiteral("alice")) + QLatin1Char('\n') + password(QStringLiteral("bob"))
                     + QLatin1Char('\n'))
                     .toUtf8(),
        false);
    if (!m_Run->ports(m_RegPort, m_HostPort))
        return fail(QStringLiteral("the sandbox announced no doubles"));
    if (!m_Run->waitForAgents())
        return fail(QStringLiteral("the sandbox announced no agents"));
    m_Alice.reset(new CAgentApiClient(m_Run->agentUrl(QStringLiteral("alice"))));
    m_Bob.reset(new CAgentApiClient(m_Run->agentUrl(QStringLiteral("bob"))));
    if (!login(*m_Alice, QStringLiteral("alice")) || !login(*m_Bob, QStringLiteral("bob")))
        return false;
    if (!m_Alice->openEvents() || !m_Bob->openEvents())
        return fail(QStringLiteral("no event stream"));
    return true;
}

// The first server that passes the test wins; 0 means none did.
quint32 CTwoAgentRoad::aliceServerId(const std::function<bool(const QJsonObject &)> &test)
{
    const CAgentApiReply reply = m_Alice->call(QStringLiteral("getServers"));
    for (const QJsonValue &server : reply.array()) {
        if (test(server.toObject()))
            return quint32(server.toObject().value(QStringLiteral("id")).toInt());
    }
    return 0;
}

quint32 CTwoAgentRoad::addDavServer(quint16 port, const QString &user, const QString &password, const QString &name)
{
    const CAgentApiReply added = m_Alice->call(QStringLiteral("addServer"),
        {{QStringLiteral("url"), QStringLiteral("dav://127.0.0.1:%1/").arg(port)}, {QStringLiteral("name"), name},
            {QStringLiteral("type"), QStringLiteral("WebDAV")}, {QStringLiteral("username"), user},
            {QStringLiteral("password"), password}, {QStringLiteral("path"), QString()}},
        kStepMs);
    const quint32 id = quint32(added.object().value(QStringLiteral("id")).toDouble());
    // An HTTP success alone is not enough: the result flag must be true and the ID not 0, because
    // 0 is what this method returns for failure.
    if (!added.ok() || !added.object().value(QStringLiteral("result")).toBool() || id == 0) {
        fail(QStringLiteral("addServer: %1").arg(added.describe()));
        return 0;
    }
    return id;
}

// A Space that is not listed gives an empty object. Its "status" then reads as an empty string, so
// the waits for "active" simply poll again.
QJsonObject CTwoAgentRoad::spaceEntry(CAgentApiClient &client, quint32 spaceId)
{
    const CAgentApiReply reply = client.call(QStringLiteral("getSpaces"));
    for (const QJsonValue &space : reply.array()) {
        if (quint32(space.toObject().value(QStringLiteral("id")).toDouble()) == spaceId)
            return space.toObject();
    }
    return QJsonObject();
}

bool CTwoAgentRoad::createSpace(quint32 serverId, const QString &name)
{
    const CAgentApiReply created = m_Alice->call(QStringLiteral("createSpace"),
        {{QStringLiteral("spaceName"), name}, {QStringLiteral("serverId"), qint64(serverId)}}, kStepMs);
    if (!created.ok() || !created.object().value(QStringLiteral("result")).toBool())
        return fail(QStringLiteral("createSpace: %1").arg(created.describe()));
    m_AliceSpace = quint32(created.object().value(QStringLiteral("spaceId")).toDouble());
    // Declared outside the poll, so the last entry seen serves both the error text and the folder
    // lookup below.
    QJsonObject entry;
    if (!CAgentApiClient::spinUntil(
            [&] {
                entry = spaceEntry(*m_Alice, m_AliceSpace);
                return entry.value(QStringLiteral("status")).toString() == QLatin1String("active");
            },
            kStepMs))
        return fail(QStringLiteral("Alice's Space did not become active: %1")
                        .arg(QString::fromUtf8(QJsonDocument(entry).toJson(QJsonDocument::Compact))));
    m_AliceRoot = entry.value(QStringLiteral("spaceRoot")).toString();
    // The folder must exist on disk as well, since later helpers read it directly and not through
    // the API.
    if (m_AliceRoot.isEmpty() || !QFileInfo(m_AliceRoot).isDir())
        return fail(QStringLiteral("Alice's Space has no folder: %1").arg(m_AliceRoot));
    return true;
}

bool CTwoAgentRoad::inviteAndJoin()
{
    // No mail is sent; the invitation is picked up from Bob's own list of Spaces below.
    const CAgentApiReply invited = m_Alice->call(QStringLiteral("inviteMember"),
        {{QStringLiteral("spaceId"), qint64(m_AliceSpace)}, {QStringLiteral("name"), QStringLiteral("bob")},
            {QStringLiteral("permissionLevel"), QStringLiteral("readWrite")}, {QStringLiteral("sendEmail"), false}},
        kStepMs);
    if (!invited.ok())
        return fail(QStringLiteral("inviteMember: %1").arg(invited.describe()));

    quint32 invitation = 0;
    if (!CAgentApiClient::spinUntil(
            [&] {
                for (const QJsonValue &space : m_Bob->call(QStringLiteral("getSpaces")).array()) {
                    // Read as a double because an invitation ID does not fit an int: 0x80000005 is
                    // 2147483653, for which toInt() would return 0. A double holds every 32-bit
                    // value exactly.
                    const quint32 id = quint32(space.toObject().value(QStringLiteral("id")).toDouble());
                    // 0x80000005 has the bit and is an invitation, 5 is an ordinary Space. With
                    // several invitations listed, the last one is taken.
                    if ((id & kTwoAgentRoadInvitationBit) != 0)
                        invitation = id;
                }
                return invitation != 0;
            },
            kStepMs))
        return fail(QStringLiteral("Bob got no invitation"));

    // Passed as qint64, since with its top bit set the ID would turn negative as an int.
    const CAgentApiReply joined
        = m_Bob->call(QStringLiteral("joinSpace"), {{QStringLiteral("id"), qint64(invitation)}}, kStepMs);
    if (!joined.ok() || !joined.object().value(QStringLiteral("result")).toBool())
        return fail(QStringLiteral("joinSpace: %1").arg(joined.describe()));
    // A reply without "spaceId" reads as 0 here; the poll below then finds the ID in Bob's list.
    m_BobSpace = quint32(joined.object().value(QStringLiteral("spaceId")).toDouble());
    QJsonObject entry;
    if (!CAgentApiClient::spinUntil(
            [&] {
                if (m_BobSpace == 0) {
                    // Takes the last listed entry without the invitation bit, which identifies the
                    // joined Space as long as Bob has no other.
                    for (const QJsonValue &space : m_Bob->call(QStringLiteral("getSpaces")).array()) {
                        const quint32 id = quint32(space.toObject().value(QStringLiteral("id")).toDouble());
                        if ((id & kTwoAgentRoadInvitationBit) == 0)
                            m_BobSpace = id;
                    }
                }
                entry = spaceEntry(*m_Bob, m_BobSpace);
                // The folder is part of the wait: a Space that turns active before its folder
                // exists is polled again.
                return m_BobSpace != 0 && entry.value(QStringLiteral("status")).toString() == QLatin1String("active")
                    && QFileInfo(entry.value(QStringLiteral("spaceRoot")).toString()).isDir();
            },
            kStepMs))
        return fail(QStringLiteral("Bob's Space did not become active: %1")
                        .arg(QString::fromUtf8(QJsonDocument(entry).toJson(QJsonDocument::Compact))));
    m_BobRoot = entry.value(QStringLiteral("spaceRoot")).toString();
    return true;
}

QJsonArray CTwoAgentRoad::rootContent(CAgentApiClient &client, quint32 spaceId, bool trashed)
{
    return client
        .call(QStringLiteral("getFullFolderContent"),
            {{QStringLiteral("spaceId"), qint64(spaceId)}, {QStringLiteral("filePath"), QStringLiteral("/")},
                {QStringLiteral("trashed"), trashed}})
        .array();
}

// The name must match exactly, including case. Callers test the returned object with isEmpty() to
// learn whether the entry exists.
QJsonObject CTwoAgentRoad::entryNamed(const QJsonArray &content, const QString &name)
{
    for (const QJsonValue &entry : content) {
        if (entry.toObject().value(QStringLiteral("name")).toString() == name)
            return entry.toObject();
    }
    return QJsonObject();
}

bool CTwoAgentRoad::waitForListing(CAgentApiClient &client, quint32 spaceId, const QString &name, bool present,
    bool trashed, int timeoutMs)
{
    // One comparison serves both directions. With present true, a found entry gives false != true
    // and ends the wait; with present false, a vanished entry gives true != false and ends it too.
    if (CAgentApiClient::spinUntil(
            [&] { return entryNamed(rootContent(client, spaceId, trashed), name).isEmpty() != present; }, timeoutMs))
        return true;
    return fail(QStringLiteral("%1 %2 the listing%3 of Space %4")
                    .arg(name, present ? QStringLiteral("never appeared in") : QStringLiteral("never left"),
                        trashed ? QStringLiteral(" (trash)") : QString())
                    .arg(spaceId));
}

// The md5 must be lower-case hex, as toHex() writes it. An error status or other bytes are not
// final: the file is requested again until the content matches or time runs out.
bool CTwoAgentRoad::waitForDownload(
    CAgentApiClient &client, quint32 spaceId, const QString &name, const QByteArray &md5, int timeoutMs)
{
    CAgentApiReply reply;
    if (CAgentApiClient::spinUntil(
            [&] {
                reply = client.getFile(spaceId, name);
                return reply.status == 200
                    && QCryptographicHash::hash(reply.body, QCryptographicHash::Md5).toHex() == md5;
            },
            timeoutMs))
        return true;
    return fail(QStringLiteral("GET /files of %1 never answered the bytes: HTTP %2, %3 bytes")
                    .arg(name)
                    .arg(reply.status)
                    .arg(reply.body.size()));
}

bool CTwoAgentRoad::waitUntilIdle(CAgentApiClient &client, quint32 spaceId, int timeoutMs)
{
    CAgentApiReply pending;
    QJsonObject entry;
    if (CAgentApiClient::spinUntil(
            [&] {
                pending = client.call(QStringLiteral("getFilesWithUnconfirmedVersionsOrDelayedUploads"),
                    {{QStringLiteral("spaceId"), qint64(spaceId)}, {QStringLiteral("filePath"), QStringLiteral("/")}});
                entry = spaceEntry(client, spaceId);
                // An empty list counts only from a successful call that really answered an array;
                // otherwise an error reply could pass for "nothing pending". The Space must also
                // be active in the same round.
                return pending.ok() && pending.json.isArray() && pending.array().isEmpty()
                    && entry.value(QStringLiteral("status")).toString() == QLatin1String("active");
            },
            timeoutMs))
        return true;
    return fail(QStringLiteral("Space %1 never became idle: %2, status %3")
                    .arg(spaceId)
                    .arg(pending.describe(), entry.value(QStringLiteral("status")).toString()));
}

// Pairs both lists by index: replied at 100 and seen at 340 gives 240 ms. A file not seen still
// holds -1, so the figures mean something only after crossFiles() has returned true.
QVector<qint64> CTwoAgentRoad::SCrossing::sortedLatencies() const
{
    QVector<qint64> latencies;
    for (int i = 0; i < replied.size() && i < seen.size(); ++i)
        latencies << seen.at(i) - replied.at(i);
    std::sort(latencies.begin(), latencies.end());
    return latencies;
}

// -1 stands for no samples. An odd count takes the middle value: of 10, 20, 40 that is 20. An even
// count averages the middle two: 10, 20, 40, 80 gives (20 + 40) / 2 = 30, with any half
// millisecond dropped.
qint64 CTwoAgentRoad::SCrossing::medianLatency() const
{
    const QVector<qint64> latencies = sortedLatencies();
    if (latencies.isEmpty())
        return -1;
    const int half = latencies.size() / 2;
    return latencies.size() % 2 != 0 ? latencies.at(half) : (latencies.at(half - 1) + latencies.at(half)) / 2;
}

// The caller fills names and contents with one content per name. Both time lists hold milliseconds
// on one clock, with -1 for "not yet", and are reset here, so a crossing can be used again.
bool CTwoAgentRoad::crossFiles(SCrossing &crossing, int timeoutMs)
{
    const int count = crossing.names.size();
    crossing.replied.fill(-1, count);
    crossing.seen.fill(-1, count);
    QElapsedTimer clock;
    clock.start();
    const auto look = [&] {
        const QJsonArray content = rootContent(*m_Bob, m_BobSpace);
        // Read after the listing has arrived, so a latency includes the time of that call and the
        // wait since the previous look.
        const qint64 now = clock.elapsed();
        bool all = true;
        for (int i = 0; i < count; ++i) {
            // A file is stamped once, at its first sighting, and not before its upload was
            // acknowledged; this keeps seen from falling below replied.
            if (crossing.seen[i] < 0 && crossing.replied[i] >= 0 && !entryNamed(content, crossing.names.at(i)).isEmpty())
                crossing.seen[i] = now;
            all = all && crossing.seen[i] >= 0;
        }
        return all;
    };
    for (int i = 0; i < count; ++i) {
        const CAgentApiReply put = m_Alice->putFile(m_AliceSpace, crossing.names.at(i), crossing.contents.at(i));
        if (!put.ok())
            return fail(QStringLiteral("upload of %1: %2").arg(crossing.names.at(i), put.describe()));
        crossing.replied[i] = clock.elapsed();
        // Looking after each upload stamps the early files while later ones are still going up.
        // Without it their latency would include all the remaining uploads.
        look();
    }
    if (CAgentApiClient::spinUntil(look, timeoutMs))
        return true;
    const int missing = int(std::count(crossing.seen.cbegin(), crossing.seen.cend(), qint64(-1)));
    return fail(QStringLiteral("%1 of %2 files never appeared in Bob's listing").arg(missing).arg(count));
}

bool CTwoAgentRoad::waitForBobsBytes(const SCrossing &crossing, int timeoutMs)
{
    int missing = 0;
    const QDir folder(m_BobRoot);
    if (CAgentApiClient::spinUntil(
            [&] {
                // Starts over in each round; carried on, the count would add up over the polls and
                // could not get back to 0.
                missing = 0;
                for (int i = 0; i < crossing.names.size(); ++i) {
                    const QByteArray expected = QCryptographicHash::hash(crossing.contents.at(i), QCryptographicHash::Md5).toHex();
                    missing += twoAgentRoadMd5(folder.filePath(crossing.names.at(i))).toLatin1() == expected ? 0 : 1;
                }
                return missing == 0;
            },
            timeoutMs))
        return true;
    return fail(QStringLiteral("%1 of %2 files not in Bob's folder with Alice's bytes").arg(missing).arg(crossing.names.size()));
}

// Maps each file's path relative to the folder to its MD5, hidden files included. Directories get
// no entry of their own, so an empty one makes no difference in a comparison.
QMap<QString, QByteArray> CTwoAgentRoad::folderTree(const QString &folder)
{
    QMap<QString, QByteArray> tree;
    const QDir root(folder);
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = root.relativeFilePath(path);
        // The agent's own file cache inside the Space folder holds what each
        // agent happened to keep (a trashed file's last version, say).
        if (relative.startsWith(QLatin1String(".tmp$/")))
            continue;
        tree.insert(relative, twoAgentRoadMd5(path).toLatin1());
    }
    return tree;
}

// A timeout returns false without setting the last error. The trees of the last round stay in
// alices and bobs, ready for treeDiff().
bool CTwoAgentRoad::waitForEqualFolders(
    QMap<QString, QByteArray> &alices, QMap<QString, QByteArray> &bobs, int timeoutMs)
{
    return CAgentApiClient::spinUntil([&]() {
        alices = folderTree(aliceRoot());
        bobs = folderTree(bobRoot());
        return alices == bobs;
    }, timeoutMs);
}

QString CTwoAgentRoad::treeDiff(const QMap<QString, QByteArray> &alice, const QMap<QString, QByteArray> &bob)
{
    QStringList lines;
    for (auto it = alice.constBegin(); it != alice.constEnd(); ++it) {
        // A file Bob lacks gives an empty value here, which differs from Alice's hash, so this
        // pass covers changed and missing files alike. The second pass adds what Bob alone has,
        // and no path appears twice. Equal trees give an empty string.
        if (bob.value(it.key()) != it.value())
            lines << QStringLiteral("alice %1 %2, bob %3")
                         .arg(it.key(), QString::fromLatin1(it.value()), QString::fromLatin1(bob.value(it.key(), "missing")));
    }
    for (auto it = bob.constBegin(); it != bob.constEnd(); ++it) {
        if (!alice.contains(it.key()))
            lines << QStringLiteral("bob only %1").arg(it.key());
    }
    return lines.join(QLatin1Char('\n'));
}

bool CTwoAgentRoad::writeInto(const QString &spaceRoot, const QString &relative, const QByteArray &content)
{
    // Beside the Space folder, on the same file system, then renamed in.
    const QString staging = QFileInfo(spaceRoot).absolutePath() + QStringLiteral("/.staging-") + QFileInfo(relative).fileName();
    QFile file(staging);
    // A short write counts as a failure, and the flush brings buffered bytes out before the file
    // gets its final name.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size()
        || !file.flush())
        return false;
    file.close();
    const QString target = QDir(spaceRoot).filePath(relative);
    // The rename puts the complete file in place in one step, so the agent does not meet it half
    // written. It also replaces an existing target, which QFile::rename() would refuse. Folders
    // named in relative must exist already, as nothing here creates them.
    return ::rename(QFile::encodeName(staging).constData(), QFile::encodeName(target).constData()) == 0;
}

// Needs a run, so start() comes first. The search goes through all levels below the agent's home
// and takes the first match; the result is empty while no database exists.
QString CTwoAgentRoad::databasePath(const QString &agent) const
{
    QDirIterator it(m_Run->agentFolder(agent) + QStringLiteral("/home"), {QStringLiteral("kavrimond.sqlite")},
        QDir::Files, QDirIterator::Subdirectories);
    return it.hasNext() ? it.next() : QString();
}
