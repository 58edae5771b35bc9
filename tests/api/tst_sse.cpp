/*
 * Drives the event stream at "/sse" over real TCP connections and compares the records that arrive
 * with the hub signals and world changes that caused them. The table tests build Spaces and files
 * in a fixture, open a stream, then run steps that each act and read as many records as they
 * expect. Expected values are placeholders, resolved after the action, so they follow row IDs,
 * moved folders and settings. Records come in order, so a surplus one is read in place of a later
 * one or of the closing marker. Further tests cover authorization and what ends a stream. Agent
 * and test share one process and one hub, so a stream must be open before a signal is raised for
 * it.
 */
#include <functional>
#include <memory>

#include <QDir>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include "RegServerCom/RegLogin.h"
#include "RegServerCom/RegServer.h"
#include "api/FileView.h"
#include "api/HttpApi.h"
#include "api/VariantConverter.h"
#include "api/WebSessions.h"
#include "core/GuiItemCache.h"
#include "core/GuiVersionStatusCache.h"
#include "core/SoftLock.h"
#include "core/Space.h"
#include "db/DBFile.h"
#include "db/DBPublishedVersion.h"
#include "db/DBQuery.h"
#include "db/DBVersion.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "core/SwitchBoard.h"
#include "misc/Path.h"
#include "platform/qtjson/QtJson.h"
#include "support/ApiTestClient.h"
#include "support/DBFixture.h"
#include "support/LogCapture.h"
#include "support/RawHttpClient.h"
#include "support/SpaceFixture.h"
#include "support/TestMain.h"

namespace {

// The registration side of a password change, scripted: the server takes
// every change and the new password's hash is stored, as the real client
// stores it.
class CSseAccountLoginEngine : public CRegLogin
{
protected:
    bool loginRequired() override { return false; }
    // The old password and the phrase are ignored, so any change succeeds. What gets stored
    // through the MD5 setter is the result of getMD6Hash(); endsWithTheAccountPasswordChange()
    // seeds the old password in the same way, so both hashes are of one kind. The change stays in
    // the registration object after the call, which is why that test puts the earlier hash back.
    CRegResult::Code sendChangePassword(const QString &, const QString &newPassword, CPhrase &) override
    {
        CRegServer *regServer = CKernel::sRegServer();
        regServer->setLocalUserPasswordMD5(regServer->getMD6Hash(newPassword, nullptr), nullptr);
        return CRegResult::Success;
    }
};

// Catches the object the router makes next, while it is alive.
class SseRouted
{
public:
    SseRouted()
    {
        // Connected in the constructor, so an instance made before the request is sent cannot miss
        // the signal. If several requests are routed during its life, the last object wins; the
        // tests send one request per instance.
        m_Connection = QObject::connect(CHttpApi::instance(), &CHttpApi::requestRouted,
                                        [this](QObject *object) { m_Object = object; m_Seen = true; });
    }
    // The lambda holds `this`, so the connection has to end with the instance; otherwise the next
    // routed request would write into a dead object.
    ~SseRouted() { QObject::disconnect(m_Connection); }
    // A copy would share the connection, yet the lambda would go on writing to the first instance,
    // and whichever of the two died first would cut the connection for both.
    Q_DISABLE_COPY(SseRouted)

    bool wait() const
    {
        // qWaitFor() keeps the event loop running, which the server needs to accept and route the
        // request, as its objects live on this same thread. The result is false when the time is
        // up without a signal.
        return QTest::qWaitFor([this] { return m_Seen; }, CRawHttpClient::kWaitMs);
    }
    // May be null even after wait() returned true: the QPointer clears itself when the routed
    // object is destroyed. refusedWithoutSession() relies on that to see the object go.
    QPointer<QObject> object() const { return m_Object; }

private:
    QMetaObject::Connection m_Connection;
    QPointer<QObject> m_Object;
    // Kept apart from m_Object because a null pointer has two meanings, "nothing routed yet" and
    // "routed and already destroyed". wait() must end in the second case too.
    bool m_Seen = false;
};

// One "/sse" connection: the request goes out with or without the session
// cookie, and the records are read one at a time as the server writes them.
class SseStream
{
public:
    // Sends the request and waits until the router made its object.
    bool open(const QByteArray &query, const QByteArray &cookie, const QByteArray &extraHeaders = QByteArray())
    {
        // Has to exist before the request goes out, or the signal could come before anyone
        // listens.
        const SseRouted routed;
        if (!m_Client.connectTcp(CHttpApi::instance()->serverPort()))
            return false;
        // `query` brings its own question mark, or is empty for the default stream. `extraHeaders`
        // must end with its own line break, because the blank line that closes the head follows it
        // directly.
        QByteArray head = "GET /sse" + query + " HTTP/1.1\r\nHost: 127.0.0.1:"
            + QByteArray::number(CHttpApi::instance()->serverPort()) + "\r\n";
        if (!cookie.isEmpty())
            head += "Cookie: " + cookie + "\r\n";
        m_Client.send(head + extraHeaders + "\r\n");
        if (!routed.wait())
            return false;
        m_Object = routed.object();
        // True says that a request object exists, not that the request was accepted:
        // basicAuthorization() expects true for the wrong password as well and then reads the
        // refusal from the same connection.
        return m_Object != nullptr;
    }

    // The next whole record ("data: ...\n\n"); empty when none came.
    QByteArray nextRaw()
    {
        // The client's buffer is not consumed here; m_Position marks how far it was handed out.
        // Two records that arrive together are therefore returned by two calls, the second without
        // waiting, and half a record stays where it is until its closing newlines have come.
        for (;;) {
            const QByteArray all = m_Client.buffered();
            const int headerEnd = all.indexOf("\r\n\r\n");
            if (headerEnd >= 0) {
                // Runs once, when the end of the HTTP head is first seen. With the blank line
                // found at offset 120, the head is bytes 0 to 119 and the records start at 124. No
                // record is searched for before that point.
                if (m_Position < 0) {
                    m_Head = all.left(headerEnd);
                    m_Position = headerEnd + 4;
                }
                // The two closing newlines belong to the record. For the 10 bytes "data: {}\n\n"
                // at position 124, `end` is 132, the length taken is 132 + 2 - 124 = 10, and the
                // next search starts at 134.
                const int end = all.indexOf("\n\n", m_Position);
                if (end >= 0) {
                    const QByteArray record = all.mid(m_Position, end + 2 - m_Position);
                    m_Position = end + 2;
                    return record;
                }
            }
            // Asks for one byte more than has come so far, then looks at the whole buffer again.
            // When nothing more comes the result is empty, which next() turns into an empty map,
            // so a comparison with an expected record fails instead of hanging.
            if (!m_Client.waitForReceived(m_Client.receivedCount() + 1))
                return QByteArray();
        }
    }

    // The next record's object; a record not in the exact form fails.
    QVariantMap next()
    {
        const QByteArray record = nextRaw();
        if (!record.startsWith("data: ") || !record.endsWith("\n\n")) {
            qWarning("Not a record: %s", record.constData());
            return QVariantMap();
        }
        // 6 is the length of "data: " and 8 adds the two newlines: a 10 byte record "data: {}\n\n"
        // leaves the 2 bytes "{}".
        const QByteArray json = record.mid(6, record.size() - 8);
        bool ok = false;
        // toMap() gives an empty map for JSON that is not an object. A record such as "[1]" then
        // serializes to something other than its own text and is refused below, as is an object
        // with a repeated key, since the map keeps just one of the two.
        const QVariantMap map = QtJson::parse(json, ok).toMap();
        // The writer's own text, keys in ascending order.
        if (!ok || QtJson::serialize(map) != json) {
            qWarning("Not the writer's form: %s", json.constData());
            return QVariantMap();
        }
        return map;
    }

    // Empty until nextRaw() has seen the end of the head, so a test must read a record before it
    // checks the headers here. headersBeforeAnyEvent() looks at the client's buffer instead,
    // because no record comes there.
    QByteArray head() const { return m_Head; }
    // The server's side of the connection, watched but not owned: it reads as null once the server
    // has destroyed the object.
    QPointer<QObject> object() const { return m_Object; }
    CRawHttpClient &client() { return m_Client; }

private:
    CRawHttpClient m_Client;
    QPointer<QObject> m_Object;
    QByteArray m_Head;
    // Offset in the client's buffer just behind the last record returned; -1 while the head is
    // incomplete.
    int m_Position = -1;
};

// Lets rows write plain literals, which convert to QString keys and QVariant values. When a key is
// given twice the later value stays.
QVariantMap sseMap(std::initializer_list<std::pair<QString, QVariant>> items)
{
    QVariantMap map;
    for (const auto &item : items)
        map.insert(item.first, item.second);
    return map;
}

// The root is asked for at each call, so after a "moveRoot" step the same call gives the new
// folder. An empty `path` gives the root itself; "/docs/" gives that folder below it.
QString sseRoot(const QSharedPointer<CSpace> &space, const QString &path = QString())
{
    CPath root = space->getSpaceRoot();
    if (!path.isEmpty())
        root.append(CPath(path));
    return root.toNative(false);
}

// A marker event every stream carries: what came before it was all.
void sseEmitMarker()
{
    // No Space with this ID has to exist. A deletion is reported by the bare ID it was raised
    // with, as the menu row with 9999 shows, so the marker works in an empty world too.
    emit CSwitchBoard::instance()->doSpaceDeleted(4242);
}

// Compared as a whole with what a stream sent, so the number here must be the one that
// sseEmitMarker() raises.
const QVariantMap kSseMarker{{QStringLiteral("event"), QStringLiteral("SpaceDeleted")},
                             {QStringLiteral("spaceId"), 4242}};

// One step of a stream row: an action (a hub signal, or something the test
// does to the world), then exactly the records that must follow it. Values
// in `args` and `records` may name things of the row's world, resolved when
// the step runs:
//   "$Alpha"           the Space's ID
//   "$Alpha:root"      the native path of its root folder (as it is now)
//   "$Alpha:/docs/"    that root with a path appended
//   "$Alpha:overlay"   the Space's overlay
//   "$file", "$version", "$otherVersion", "$trashed"   row IDs
//   "$file:mode", "$version:created", "$setting:<id>"  values of them
// A record's "*" names a map it extends: "$file:state" (the sync-state object
// with the folder's "spaceId" and "path") or "$file:overlay".
// Actions: "open" (the stream; its records are the initial ones), a hub
// signal by name ("worker:<signal>" raises it on a thread of its own), and
// changes of the world: "transfer", "phase", "flags", "moveRoot" (the root
// folder moves on disk and in the Space), "setting", "processEvents".
struct SseStep
{
    QString action;
    QVariantList args;
    // Compared in this order, one read for each. An empty list reads nothing and so does not wait
    // for silence: a record that comes against expectation is found by the next step that reads
    // one, or by the marker at the end of the row.
    QList<QVariantMap> records;
    // A text the step must log.
    QString log;
};
using SseSteps = QList<SseStep>;

SseStep sseStep(const QString &action, const QVariantList &args, const QList<QVariantMap> &records = {},
                const QString &log = QString())
{
    return SseStep{action, args, records, log};
}

// Builds placeholders, not values: "SpaceAdded" with "Alpha" gives "$Alpha" as the ID and
// "$Alpha:root" as the path. The rows are made before their Spaces exist, so nothing here could be
// looked up yet.
QVariantMap sseSpaceRecord(const QString &event, const QString &space)
{
    return sseMap({{"event", event}, {"spaceId", "$" + space}, {"path", "$" + space + ":root"}});
}

QVariantMap sseIdRecord(const QString &event, const QString &space)
{
    return sseMap({{"event", event}, {"spaceId", "$" + space}});
}

// The expected overlay comes from getSpaceOverlay() when the step runs. These records are thus
// checked for agreement with that function, not against a fixed number; fixed overlay numbers are
// tested in overlayOfChangedVersion().
QVariantMap sseOverlayRecord(const QString &space)
{
    return sseMap({{"event", "SpaceOverlayUpdate"}, {"spaceId", "$" + space}, {"overlay", "$" + space + ":overlay"}});
}

// The state object is taken first and the event name laid over it; resolve() also adds the Space's
// ID and the file's native path.
QVariantMap sseFileStateRecord()
{
    return sseMap({{"*", "$file:state"}, {"event", "FileEntryChanged"}});
}

// The same overlay object travels under two event names: "OverlayUpdate" for a change, and
// "OverlayFileSyncingState" among the initial records of the overlay stream.
QVariantMap sseFileOverlayRecord(const QString &event = QStringLiteral("OverlayUpdate"))
{
    return sseMap({{"*", "$file:overlay"}, {"event", event}});
}

// The marker that ends every row: what came before it was all. The default
// stream hears no "doSpaceDeleted", the others hear it.
bool sseIsDefaultStream(const QByteArray &query)
{
    // The comparison is exact, letter case included, so "?events=Menu" and an empty query both
    // count as the default stream. A new named stream has to be added here if it hears deletions;
    // otherwise streams() would raise a "SpaceModified" marker for it and wait for that record.
    return query != "?events=menu" && query != "?events=overlay" && query != "?events=FuseFileSystem";
}

} // namespace

// Lets the steps travel through QTest::addColumn() and QFETCH as a QVariant. The macro specializes
// a Qt template and therefore has to stand at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(SseSteps)

class TestSse : public QObject
{
    Q_OBJECT

private:
    // The home folder given to the agent. It belongs to the test object, not to a single row,
    // because the agent is started once and runs through all tests.
    QTemporaryDir m_Home;
    // The Spaces and the database of one row. init() makes a new one for each test function and
    // each data row, so no row sees what another one stored.
    std::unique_ptr<CSpaceFixture> m_Fixture;
    // Holds the login session whose cookie the streams are opened with. It is made after the
    // fixture and released before it.
    std::unique_ptr<CApiTestClient> m_Client;

    // `onDisk` set to false leaves the Space without its root folder, which is what the "Gone"
    // world needs. Callers that use the result check it for null first.
    QSharedPointer<CSpace> addSpace(const QString &name, bool onDisk = true, QFlags<CSpace::SpaceFlag> flags = {})
    {
        CSpaceFixture::SpaceOptions options;
        options.name = name;
        options.folderOnDisk = onDisk;
        options.flags = flags;
        return m_Fixture->addSpace(options);
    }

    // Needed after rows were written straight to the tables. The caches do not take part in such
    // writes, so a file or version looked up before the write could otherwise be handed out in its
    // old state.
    void refreshCaches(quint32 spaceID)
    {
        CGuiItemCache::instance()->squeeze(0);
        CGuiVersionStatusCache::instance()->refreshPublishedAndCommentedInfos({spaceID});
    }

    // A file "/docs/a.txt" with one version; its IDs.
    void addFile(quint32 spaceID, unsigned int versionNo, const QVariantMap &fileColumns, quint32 *fileID,
                 quint32 *versionID, bool inFs = true)
    {
        // QVERIFY returns from this method only, not from the test that called it. A caller which
        // must not go on after a failure has to ask QTest::currentTestFailed(), as streams() does
        // after building its world.
        CDBFixture &db = m_Fixture->db();
        // A folder is stored as its parent path and its name, so "/" and "docs" here make the
        // "/docs/" that the file's own path names.
        db.addFolder(spaceID, QStringLiteral("/"), QStringLiteral("docs"));
        QVariantMap columns = fileColumns;
        // Soft locks name a file by this ID instead of its row ID, so the lock tests need it to be
        // set. It is inserted last and wins over a value in `fileColumns`. Being fixed, it fits a
        // world with one such file.
        columns.insert(QStringLiteral("GlobalID"), QByteArray("sse-file-global"));
        *fileID = db.addFile(spaceID, QStringLiteral("/docs/"), QStringLiteral("a.txt"), columns);
        *versionID = db.addVersion(spaceID, *fileID, versionNo, {{"Size", 12}});
        // With `inFs` false a second version becomes the current one while the first stays the one
        // in the file system. For version number 1: version 1 with 12 bytes goes out through
        // `versionID` and into CurrentVersionIDInFS, version 2 with 3 bytes into CurrentVersionID.
        // With `inFs` true both columns name the same version.
        const quint32 older = inFs ? *versionID : db.addVersion(spaceID, *fileID, versionNo + 1, {{"Size", 3}});
        QVERIFY(CDBFixture::count(QStringLiteral("tbl_file")) > 0);
        // File and versions refer to each other: a version needs the file's ID, and the file row
        // needs the versions' IDs. So the file is inserted first and pointed at its versions
        // afterwards.
        CDBQuery query = CDBQuery::mkPrepared(
            QStringLiteral("UPDATE tbl_file SET CurrentVersionID = ?, CurrentVersionIDInFS = ? WHERE ID = ?"));
        query.bindValue(0, inFs ? *versionID : older);
        query.bindValue(1, *versionID);
        query.bindValue(2, *fileID);
        // The update must hit exactly the row just added; with no row changed the file would have
        // no current version and later failures would be hard to trace.
        int rows = 0;
        QVERIFY(query.execute(&rows) && rows == 1);
        refreshCaches(spaceID);
    }

    // ---- The world of a stream row ----
    QMap<QString, QSharedPointer<CSpace>> m_Spaces;
    // "file", "version", "otherVersion", "trashed".
    QMap<QString, quint32> m_Ids;
    // Settings a row changed, with their values before.
    QMap<int, QString> m_SavedSettings;

    // Entries: a Space ("Alpha", "Beta", "Plain"; "Gone": no folder and
    // transfers off; "Virtual": a virtual Space), or "<what> <Space>":
    // "file" (/docs/a.txt, version 1 of 12 bytes), "unuploaded" (the same
    // with version 0), "trashed" (after "file": a version 7 that is neither
    // current one, and a trashed folder /docs beside the live one).
    void buildWorld(const QStringList &setup)
    {
        // The entries are worked off in order and depend on it: a Space must come before its file,
        // and "file" before "trashed", which adds a version to it. The IDs are kept under fixed
        // names, so a second file entry would replace the first one's IDs.
        for (const QString &entry : setup) {
            const QStringList parts = entry.split(QLatin1Char(' '));
            const QString &kind = parts.first();
            // A single word is taken as a Space whatever it says. Only "Gone" and "Virtual" are
            // treated specially; another name makes an ordinary Space, which the placeholders then
            // know by that name.
            if (parts.size() == 1) {
                QSharedPointer<CSpace> space;
                if (kind == QLatin1String("Gone")) {
                    // Two things keep this Space from being shown: it has no folder and its
                    // transfers are off. The row that uses it switches transfers on later, so that
                    // the folder alone is left as the reason.
                    space = addSpace(kind, false);
                    if (space)
                        space->setTransferEnabled(false);
                } else {
                    space = addSpace(kind, true,
                                     kind == QLatin1String("Virtual") ? CSpace::SF_Virtual : QFlags<CSpace::SpaceFlag>());
                }
                QVERIFY2(space, qPrintable(entry));
                m_Spaces.insert(kind, space);
                continue;
            }
            // value(1) and not an index, so an entry that ends in a space gives an empty name and
            // fails here with the entry's text. The check also catches a file listed before its
            // Space.
            QVERIFY2(m_Spaces.contains(parts.value(1)), qPrintable(entry));
            const quint32 spaceID = m_Spaces.value(parts.value(1))->getSpaceID();
            if (kind == QLatin1String("file") || kind == QLatin1String("unuploaded")) {
                quint32 fileID = 0;
                quint32 versionID = 0;
                // The version number alone makes the difference between the two kinds: 1 for
                // "file", 0 for "unuploaded". Size, path and the two current version columns are
                // the same.
                addFile(spaceID, kind == QLatin1String("file") ? 1 : 0, QVariantMap(), &fileID, &versionID);
                m_Ids.insert(QStringLiteral("file"), fileID);
                m_Ids.insert(QStringLiteral("version"), versionID);
            } else if (kind == QLatin1String("trashed")) {
                CDBFixture &db = m_Fixture->db();
                // The file's current version columns are not touched, so they still name the
                // version from addFile(). This one exists in the table without being current in
                // either sense.
                const quint32 other = db.addVersion(spaceID, m_Ids.value(QStringLiteral("file")), 7, {{"Size", 1}});
                // Same parent and same name as the live folder that addFile() made. The two rows
                // differ in their flags and trash columns, so a lookup by path alone cannot tell
                // which of them is meant.
                const quint32 trashed = db.addFolder(spaceID, QStringLiteral("/"), QStringLiteral("docs"),
                    {{"Flags", 5 | 2}, {"TrasherID", 1}, {"TrashTime", 2000.0}});
                QVERIFY(other != 0 && trashed != 0);
                m_Ids.insert(QStringLiteral("otherVersion"), other);
                m_Ids.insert(QStringLiteral("trashed"), trashed);
                refreshCaches(spaceID);
            } else {
                QFAIL(qPrintable("unknown world entry " + entry));
            }
        }
    }

    CDBFile worldFile(const QString &name) const
    {
        // Looked up at each call, so the result shows the row as it is after the latest
        // refreshCaches(). A name the world does not have asks for ID 0.
        return CGuiItemCache::instance()->getFile(m_Ids.value(name), true);
    }

    CDBVersion worldVersion(const QString &name) const
    {
        // value(0) gives a default constructed version when the list comes back empty, where an
        // index would run past its end.
        return CGuiItemCache::instance()->getVersionsByIdList({m_Ids.value(name)}).value(0);
    }

    // The placeholders of SseStep, resolved against the world as it is now.
    QVariant resolve(const QVariant &value) const
    {
        if (value.type() == QVariant::Map) {
            QVariantMap in = value.toMap();
            QVariantMap out;
            // The base map goes in first and the row's own keys follow, so they win over equal
            // keys of the base. take() removes the "*", which would otherwise end up as a key of
            // the expected record. A base that does not resolve to a map adds nothing.
            if (in.contains(QStringLiteral("*")))
                out = resolve(in.take(QStringLiteral("*"))).toMap();
            for (auto it = in.cbegin(); it != in.cend(); ++it)
                out.insert(it.key(), resolve(it.value()));
            return out;
        }
        // Lists are resolved item by item at any depth. A step's `args` are such a list
        // themselves, and readConfirmationsChanged has a list of version IDs inside it.
        if (value.type() == QVariant::List) {
            QVariantList out;
            for (const QVariant &item : value.toList())
                out.append(resolve(item));
            return out;
        }
        // Just strings that start with a dollar sign are replaced. Numbers, booleans and plain
        // text such as "a.txt" or "Alpha" pass through with their type unchanged.
        const QString text = value.toString();
        if (value.type() != QVariant::String || !text.startsWith(QLatin1Char('$')))
            return value;
        // "$Alpha:/docs/" splits into the name "Alpha" and the detail "/docs/"; "$file" has an
        // empty detail. The detail runs to the end of the text, so a further colon would stay part
        // of it.
        const QString name = text.mid(1).section(QLatin1Char(':'), 0, 0);
        const QString detail = text.section(QLatin1Char(':'), 1);
        if (name == QLatin1String("setting"))
            return CKernel::sSettings()->getSettingAsInt(CSetting::ID(detail.toInt()));
        // Spaces are looked up before the names of files and versions. A detail other than "root"
        // and "overlay" is taken as a path below the root, so a misspelled detail gives a wrong
        // path and not a warning.
        if (m_Spaces.contains(name)) {
            const QSharedPointer<CSpace> space = m_Spaces.value(name);
            if (detail.isEmpty())
                return space->getSpaceID();
            if (detail == QLatin1String("root"))
                return sseRoot(space);
            if (detail == QLatin1String("overlay"))
                return getSpaceOverlay(space->getSpaceID());
            return sseRoot(space, detail);
        }
        // A bare "$file" does not enter here; it falls through to the row IDs below. With a detail
        // that is neither "mode" nor "overlay" the result is the state object.
        if (name == QLatin1String("file") && !detail.isEmpty()) {
            const CDBFile file = worldFile(name);
            // The mask keeps the owner, group and other bits of QFile::Permissions and drops the
            // separate bits of the current user. For example 0x6644 becomes 0x6044 before it is
            // turned into a mode.
            if (detail == QLatin1String("mode"))
                return permissionsToMode(QFile::Permissions(int(file.getPermissions()) & 0x7077));
            if (detail == QLatin1String("overlay"))
                return getFileOverlayFromFile(file);
            QVariantMap state = fileToFileStateVariantM(file);
            state.insert(QStringLiteral("spaceId"), file.getSpaceID());
            // The file knows its Space by ID, but the record carries a native path, which needs
            // that Space's root. The Space is therefore searched among those of the row.
            for (const QSharedPointer<CSpace> &space : m_Spaces) {
                if (space->getSpaceID() == file.getSpaceID())
                    state.insert(QStringLiteral("path"), sseRoot(space, file.getPath()));
            }
            return state;
        }
        // The creation time is read back from the stored version, since a row cannot know it in
        // advance.
        if (name == QLatin1String("version") && detail == QLatin1String("created"))
            return worldVersion(name).getCreateTimeDouble();
        if (m_Ids.contains(name))
            return m_Ids.value(name);
        // The invalid value returned here turns into 0 or an empty text in whatever uses it, so
        // this warning is the hint to look for when a row fails with such values.
        qWarning("Unknown placeholder %s", qPrintable(text));
        return QVariant();
    }

    // The emit of one hub signal, ready to run on any thread. `args` are
    // resolved; a file or version argument is a world name ("file").
    std::function<void()> hubEmitter(const QString &signal, const QVariantList &args) const
    {
        // Files, versions and locks are looked up now, on the calling thread, and captured by
        // value. The function returned does nothing but emit, so a worker step touches neither the
        // caches nor the test's maps from its thread. An unknown signal name gives an empty
        // function, which runStep() treats as a failure.
        CSwitchBoard *hub = CSwitchBoard::instance();
        // Converted up front for whichever signal needs them. Arguments that are absent, or that
        // are world names such as "file", become 0 here and are read in another form by their own
        // branch.
        const quint32 a0 = args.value(0).toUInt();
        const quint32 a1 = args.value(1).toUInt();
        const quint32 a2 = args.value(2).toUInt();
        if (signal == QLatin1String("doSpaceAdded"))
            return [hub, a0] { emit hub->doSpaceAdded(a0); };
        if (signal == QLatin1String("doSpaceDeleted"))
            return [hub, a0] { emit hub->doSpaceDeleted(a0); };
        if (signal == QLatin1String("doSpaceModified"))
            return [hub, a0] { emit hub->doSpaceModified(a0); };
        if (signal == QLatin1String("fileEntryChanged")) {
            const CDBFile file = worldFile(args.value(0).toString());
            return [hub, file] { emit hub->fileEntryChanged(file); };
        }
        if (signal == QLatin1String("versionEntryChanged")) {
            const CDBVersion version = worldVersion(args.value(0).toString());
            return [hub, version] { emit hub->versionEntryChanged(version); };
        }
        if (signal == QLatin1String("readConfirmationsChanged")) {
            // The second argument is already a list of resolved IDs. An empty one is passed on as
            // an empty list, which the overlay row expects to cause no record.
            CVersionIDList ids;
            for (const QVariant &id : args.value(1).toList())
                ids.append(id.toUInt());
            return [hub, a0, ids] { emit hub->readConfirmationsChanged(a0, ids); };
        }
        if (signal == QLatin1String("mountFileSystemChanged")) {
            const bool on = args.value(0).toBool();
            return [hub, on] { emit hub->mountFileSystemChanged(on); };
        }
        if (signal == QLatin1String("fuseStarted"))
            return [hub] { emit hub->fuseStarted(); };
        if (signal == QLatin1String("virtualSpaceChanged")) {
            const bool on = args.value(1).toBool();
            return [hub, a0, on] { emit hub->virtualSpaceChanged(a0, on); };
        }
        if (signal == QLatin1String("menuAction")) {
            const QString action = args.value(2).toString();
            return [hub, a0, a1, action] { emit hub->menuAction(a0, a1, action); };
        }
        if (signal == QLatin1String("settingChanged")) {
            const int id = args.value(0).toInt();
            return [hub, id] { emit hub->settingChanged(id); };
        }
        if (signal == QLatin1String("fileVersionPublished")) {
            // Just the three IDs are filled in; the other fields keep their defaults. The file's
            // path in the expected record has to come from the stored file.
            CDBPublishedVersion published;
            published.setSpaceID(a0);
            published.setFileID(a1);
            published.setVersionID(a2);
            return [hub, published] { emit hub->fileVersionPublished(published); };
        }
        if (signal == QLatin1String("fileVersionUnpublished"))
            return [hub, a0, a1, a2] { emit hub->fileVersionUnpublished(a0, a1, a2); };
        if (signal == QLatin1String("softLockSet") || signal == QLatin1String("softLockRemoved")) {
            // The lock names its file by global ID, so the argument is the world name "file" and
            // not the row ID "$file". Just the signal is raised: the Space itself gets no lock
            // from these steps.
            CSoftLock lock;
            lock.setType(CSoftLock::FileLock);
            lock.setFileGlobalID(worldFile(args.value(1).toString()).getGlobalID());
            if (signal == QLatin1String("softLockSet"))
                return [hub, a0, lock] { emit hub->softLockSet(a0, lock); };
            return [hub, a0, lock] { emit hub->softLockRemoved(a0, lock); };
        }
        return {};
    }

    void runStep(SseStream &stream, const QByteArray &query, const SseStep &step)
    {
        // The arguments are resolved before the action, the records after it. A step that moves a
        // root or changes a setting therefore expects the new value in its own records.
        const QVariantList args = resolve(step.args).toList();
        // Made before the action, and alive until the end of the step, so it also holds what is
        // logged while the records are being read.
        const CLogCapture log;
        if (step.action == QLatin1String("open")) {
            // The initial records are not read here; they are the step's `records` and are
            // compared below like those of a signal.
            QVERIFY(stream.open(query, m_Client->cookie()));
        } else if (step.action == QLatin1String("transfer")) {
            m_Spaces.value(args.value(0).toString())->setTransferEnabled(args.value(1).toBool());
        } else if (step.action == QLatin1String("setting")) {
            const CSetting::ID id = CSetting::ID(args.value(0).toInt());
            CSettings *settings = CKernel::sSettings();
            // Just the first change in a row saves the old value. The settings row sets one ID to
            // false, then true, then false; saving each time would make cleanup() restore a value
            // of the test and not the one from before.
            if (!m_SavedSettings.contains(id))
                m_SavedSettings.insert(id, settings->getSettingAsString(id));
            // setSetting() has separate overloads, and the QVariant's type picks one: `false` goes
            // in as a boolean, 30 as a number.
            const QVariant value = args.value(1);
            QVERIFY(value.type() == QVariant::Bool ? settings->setSetting(id, value.toBool())
                                                   : settings->setSetting(id, value.toLongLong()));
        } else if (step.action == QLatin1String("phase")) {
            // Success and change are reported separately. Without the second check a row whose
            // Space was already in that phase would go on and test nothing.
            bool changed = false;
            QVERIFY(m_Spaces.value(args.value(0).toString())->setPhase(CSpace::Phase(args.value(1).toInt()), changed));
            QVERIFY(changed);
        } else if (step.action == QLatin1String("flags")) {
            QVERIFY(m_Spaces.value(args.value(0).toString())
                        ->setSpaceFlags(QFlags<CSpace::SpaceFlag>(args.value(1).toInt())));
        } else if (step.action == QLatin1String("processEvents")) {
            QCoreApplication::processEvents();
        } else if (step.action == QLatin1String("moveRoot")) {
            // The folder moves on disk, and the Space learns its new root.
            const QSharedPointer<CSpace> space = m_Spaces.value(args.value(0).toString());
            // The folder is moved first. The Space signals its new root itself, and a Space
            // without its folder is not announced, so the folder has to be in place by then. The
            // step's "$Alpha:root" is resolved later and gives the new path.
            const QString before = space->getSpaceRoot().toNative(false);
            const QString after = before + QStringLiteral("-moved");
            QVERIFY(QDir().rename(before, after));
            QVERIFY(space->setSpaceRootInDB(CPath::fromNative(after), true));
            QCOMPARE(space->getSpaceRoot().toNative(false), after);
        } else if (step.action.startsWith(QLatin1String("worker:"))) {
            // A task thread raises the signal; the stream hears it queued on
            // the main thread.
            const std::function<void()> emitter = hubEmitter(step.action.mid(7), args);
            QVERIFY(emitter);
            std::unique_ptr<QThread> worker(QThread::create(emitter));
            worker->start();
            // Blocks the main thread until the emission is over, so the QThread is finished before
            // its owner deletes it. The stream cannot have reacted by then: its events are waiting
            // in the main thread's queue until the event loop runs while the records are read.
            QVERIFY(worker->wait(CRawHttpClient::kWaitMs));
            QVERIFY(stream.object());
            // Qt queues an automatic connection when the receiver lives on another thread than the
            // emitter. If the stream's object had moved elsewhere, the step would test something
            // else.
            QCOMPARE(stream.object()->thread(), QThread::currentThread());
        } else {
            const std::function<void()> emitter = hubEmitter(step.action, args);
            QVERIFY2(emitter, qPrintable(step.action));
            emitter();
        }
        for (const QVariantMap &record : step.records) {
            // The expected map is written, parsed and written again, so its numbers have been
            // through JSON just like those that next() parsed from the stream. Both sides are
            // compared as text, which makes a failure readable in the test log.
            const QByteArray expected =
                QtJson::serialize(QtJson::parse(QtJson::serialize(resolve(record).toMap())).toMap());
            QCOMPARE(QString::fromUtf8(QtJson::serialize(stream.next())), QString::fromUtf8(expected));
        }
        // Checked after the records, since handling can still be going on while they are read. A
        // step with a log text and no records does not wait at all, so it needs the handling to be
        // done when the emit returns.
        if (!step.log.isEmpty())
            QVERIFY2(log.contains(step.log), qPrintable(step.log));
    }

private slots:
    void initTestCase()
    {
        // The agent starts once for the whole run. What a single row changes must be undone by
        // init() and cleanup(), since the settings, caches, hub and sessions outlive it.
        QVERIFY(m_Home.isValid());
        QVERIFY(CApiTestClient::startAgent(m_Home.path()));
        // Asks for the hub on the main thread before any worker step can emit through it.
        CSwitchBoard::instance();
    }

    void init()
    {
        // The fixture comes first, so the client logs in to a world that is already there. This
        // runs before each data row, not just once per test function.
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        m_Client.reset(new CApiTestClient);
        QVERIFY(m_Client->hasSession());
    }

    void cleanup()
    {
        // The values were saved as text and go back as text. This happens while the fixture still
        // exists, before the maps are emptied. Settings that a test changes without a "setting"
        // step are not listed here; those tests restore them on their own.
        for (auto it = m_SavedSettings.cbegin(); it != m_SavedSettings.cend(); ++it)
            QVERIFY(CKernel::sSettings()->setSetting(CSetting::ID(it.key()), it.value()));
        m_SavedSettings.clear();
        // The map shares ownership of the Spaces, so it lets go of them before the fixture that
        // made them is destroyed.
        m_Spaces.clear();
        m_Ids.clear();
        m_Client.reset();
        m_Fixture.reset();
        // The next row starts with a new database, where the same row IDs can stand for other
        // files. A cached item left from this row could be taken for one of those.
        CGuiItemCache::instance()->squeeze(0);
    }

    // No stream without a session: the error object, and the reply ends.
    void refusedWithoutSession()
    {
        // Gives the stream something to reveal. This Space would be among the initial records of
        // an accepted menu stream, so the checks that the body has neither its name nor
        // "SpaceAdded" would mean nothing without it.
        addSpace(QStringLiteral("Secret"));
        // The bare client and not SseStream, as the answer is an ordinary HTTP reply with a body
        // and not a sequence of records.
        CRawHttpClient connection;
        const SseRouted routed;
        QVERIFY(connection.connectTcp(CApiTestClient::port()));
        connection.send("GET /sse?events=menu HTTP/1.1\r\nHost: 127.0.0.1:"
                        + QByteArray::number(CApiTestClient::port()) + "\r\n\r\n");
        const CApiTestReply reply = CApiTestClient::readReply(&connection);
        QVERIFY(reply.received);
        // A refusal is told by the error number 50 in the body; the HTTP status is 500.
        // basicAuthorization() expects the same pair for a wrong password.
        QCOMPARE(reply.status, 500);
        QCOMPARE(reply.error(), 50);
        QVERIFY(!reply.body.contains("Secret"));
        QVERIFY(!reply.body.contains("SpaceAdded"));
        QVERIFY(routed.wait());
        // The refused reply is done and its object gone; the hub reaches
        // no stream of it.
        QTRY_VERIFY_WITH_TIMEOUT(routed.object().isNull(), CRawHttpClient::kWaitMs);
        emit CSwitchBoard::instance()->doSpaceModified(1);
        QVERIFY(!connection.buffered().contains("data:"));
    }

    void basicAuthorization_data()
    {
        QTest::addColumn<QByteArray>("password");
        QTest::addColumn<bool>("opens");
        QTest::newRow("API password") << QByteArray("sse-s3cret") << true;
        QTest::newRow("wrong password") << QByteArray("guess") << false;
    }

    // The API password opens a stream as a session does.
    void basicAuthorization()
    {
        QFETCH(QByteArray, password);
        QFETCH(bool, opens);
        CSettings *settings = CKernel::sSettings();
        // This setting is not put back by cleanup(). From here to the reset below, results are
        // kept in variables and checked later, because a QVERIFY that fails in between would leave
        // the password set for the tests that follow.
        QVERIFY(settings->setSetting(CSetting::HTTP_API_PASSWORD, QStringLiteral("sse-s3cret")));
        const QByteArray login = CKernel::sRegServer()->getLoginName().toUtf8();
        QVERIFY(!login.isEmpty());
        SseStream stream;
        // The empty cookie leaves the "Cookie" header out, so the Basic credentials are what the
        // request has to stand on. They are the Base64 form of login name, colon and password.
        const bool opened = stream.open(QByteArray(), QByteArray(),
                                        "Authorization: Basic " + (login + ':' + password).toBase64() + "\r\n");
        QByteArray first;
        CApiTestReply refused;
        if (opens) {
            // The default stream has no initial records, so a signal is needed to get one. No
            // Space has to exist with this ID.
            emit CSwitchBoard::instance()->doSpaceModified(5);
            first = stream.nextRaw();
        } else {
            refused = CApiTestClient::readReply(&stream.client());
        }
        QVERIFY(settings->setSetting(CSetting::HTTP_API_PASSWORD, QString()));
        // Holds for the wrong password as well, where the router makes an object too before the
        // request is refused.
        QVERIFY(opened);
        if (opens) {
            QVERIFY(stream.head().startsWith("HTTP/1.1 200"));
            // Compares the raw bytes, so the "data: " prefix, the key order and the two closing
            // newlines are checked here without the help of next().
            QCOMPARE(first, "data: " + QtJson::serialize(sseMap({{"event", "SpaceModified"}, {"spaceId", 5}}))
                                + "\n\n");
        } else {
            QVERIFY(refused.received);
            QCOMPARE(refused.status, 500);
            QCOMPARE(refused.error(), 50);
        }
    }

    // Every stream as one table: the row's world, then its steps, each an
    // action and exactly the records that follow it. Every row ends with a
    // marker record, so a record that should not have come fails the row.
    void streams_data()
    {
        QTest::addColumn<QByteArray>("query");
        QTest::addColumn<QStringList>("setup");
        QTest::addColumn<SseSteps>("steps");

        // Plain integers, so they can serve both as step arguments and as the number inside a
        // "$setting:" placeholder.
        const int loggingLevel = CSetting::FUSE_FILESYSTEM_LOGGING_LEVEL;
        const int autoDelete = CSetting::FUSE_FILESYSTEM_AUTO_DELETE;
        const int autoDeleteEnabled = CSetting::FUSE_FILESYSTEM_AUTO_DELETE_ENABLED;
        // Two of the values are read from the settings when the step runs, so the row does not
        // depend on their defaults. "autoDelete" is a fixed 0: the setting holds 30 in that row,
        // and the record must show 0 while the feature is disabled.
        const QVariantMap settingsRecord0 = sseMap({{"event", "UpdateSettings"},
            {"loggingLevel", QStringLiteral("$setting:%1").arg(loggingLevel)},
            {"downloadTimeout", QStringLiteral("$setting:%1").arg(CSetting::FUSE_FILESYSTEM_DOWNLOD_TIMEOUT)},
            {"autoDelete", 0}});
        QVariantMap settingsRecord30 = settingsRecord0;
        settingsRecord30.insert(QStringLiteral("autoDelete"), 30);
        // The fields shared by the version and publication records of the default stream. The path
        // is the native path of the folder, without the file's name.
        const QVariantMap folderRecord = sseMap({{"fileId", "$file"}, {"spaceId", "$Alpha"}, {"path", "$Alpha:/docs/"}});
        QVariantMap unpublished = folderRecord;
        unpublished.insert(QStringLiteral("event"), QStringLiteral("FileVersionUnpublished"));
        // Passed through from the signal: the row raises it with 77 and expects 77 back, without a
        // version stored for it.
        unpublished.insert(QStringLiteral("versionId"), 77);
        QVariantMap published = folderRecord;
        published.insert(QStringLiteral("event"), QStringLiteral("FileVersionPublished"));
        published.insert(QStringLiteral("versionId"), "$version");
        QVariantMap versionChanged = folderRecord;
        versionChanged.insert(QStringLiteral("event"), QStringLiteral("VersionEntryChanged"));
        versionChanged.insert(QStringLiteral("versionId"), "$version");
        // The path here is the one inside the Space, "/docs/", unlike the native path in the
        // records above. Name and size are those that addFile() stored; mode and creation time are
        // read back from the database.
        const QVariantMap fuseFile = sseMap({{"spaceId", "$Virtual"}, {"fileId", "$file"}, {"name", "a.txt"},
            {"path", "/docs/"}, {"permissions", "$file:mode"}, {"creationDate", "$version:created"}, {"size", 12},
            {"isCached", false}});
        // "FileChanged" carries four flags more than "FileUpdated". The latter is therefore built
        // from the common base and not from this map, as a surplus key would fail the comparison.
        QVariantMap fileChanged = fuseFile;
        fileChanged.insert(QStringLiteral("event"), QStringLiteral("FileChanged"));
        fileChanged.insert(QStringLiteral("isDir"), false);
        fileChanged.insert(QStringLiteral("isTrashed"), false);
        fileChanged.insert(QStringLiteral("isVisible"), true);
        fileChanged.insert(QStringLiteral("isVirtual"), false);
        QVariantMap fileUpdated = fuseFile;
        fileUpdated.insert(QStringLiteral("event"), QStringLiteral("FileUpdated"));
        // Overlay 2 is what overlayOfChangedVersion() expects for a file in sync, with no lock,
        // publication or unread confirmation.
        const QVariantMap overlayVersion = sseMap({{"event", "OverlayVersionUpdate"}, {"name", "a.txt"},
            {"path", "/docs/"}, {"spaceId", "$Alpha"}, {"fileId", "$file"}, {"isDir", false}, {"overlay", 2}});

        // ---- "menu" ----
        QTest::newRow("menu: the active Spaces' roots at opening")
            << QByteArray("?events=menu") << QStringList{"Alpha", "Beta", "Gone"}
            << SseSteps{sseStep("open", {}, {sseSpaceRecord("SpaceAdded", "Alpha"),
                                             sseSpaceRecord("SpaceAdded", "Beta")})};
        // The initial events announce nothing: the first modification adds
        // the Space once more, the next ones update its overlay.
        QTest::newRow("menu: announced at the first modification")
            << QByteArray("?events=menu") << QStringList{"Alpha"}
            << SseSteps{sseStep("open", {}, {sseSpaceRecord("SpaceAdded", "Alpha")}),
                        sseStep("doSpaceModified", {"$Alpha"}, {sseSpaceRecord("SpaceAdded", "Alpha")}),
                        sseStep("doSpaceModified", {"$Alpha"}, {sseOverlayRecord("Alpha")}),
                        sseStep("doSpaceModified", {"$Alpha"}, {sseOverlayRecord("Alpha")})};
        // Switching transfers off gives no record by itself; the next modification makes the
        // stream look again and send the deletion. The last step repeats the signal without
        // records: a second deletion would be read in place of the marker.
        QTest::newRow("menu: not shown any more, deleted once")
            << QByteArray("?events=menu") << QStringList{"Alpha"}
            << SseSteps{sseStep("open", {}, {sseSpaceRecord("SpaceAdded", "Alpha")}),
                        sseStep("doSpaceModified", {"$Alpha"}, {sseSpaceRecord("SpaceAdded", "Alpha")}),
                        sseStep("transfer", {"Alpha", false}),
                        sseStep("doSpaceModified", {"$Alpha"}, {sseIdRecord("SpaceDeleted", "Alpha")}),
                        sseStep("doSpaceModified", {"$Alpha"})};
        QTest::newRow("menu: phase no longer active, deleted once")
            << QByteArray("?events=menu") << QStringList{"Alpha"}
            << SseSteps{sseStep("open", {}, {sseSpaceRecord("SpaceAdded", "Alpha")}),
                        sseStep("doSpaceModified", {"$Alpha"}, {sseSpaceRecord("SpaceAdded", "Alpha")}),
                        sseStep("phase", {"Alpha", int(CSpace::P_ARCHIVED)}),
                        sseStep("doSpaceModified", {"$Alpha"}, {sseIdRecord("SpaceDeleted", "Alpha")}),
                        sseStep("doSpaceModified", {"$Alpha"})};
        // With transfers on again, the absent folder is what still holds the announcement back.
        // The overlay updates come all the same, at the first modification too, where a Space with
        // a folder would be added.
        QTest::newRow("menu: a missing root folder is never announced")
            << QByteArray("?events=menu") << QStringList{"Gone"}
            << SseSteps{sseStep("open", {}), sseStep("transfer", {"Gone", true}),
                        sseStep("doSpaceModified", {"$Gone"}, {sseOverlayRecord("Gone")}),
                        sseStep("doSpaceModified", {"$Gone"}, {sseOverlayRecord("Gone")})};
        // Once announced through a modification, a moved root is renamed.
        QTest::newRow("menu: a moved root is renamed")
            << QByteArray("?events=menu") << QStringList{"Alpha"}
            << SseSteps{sseStep("open", {}, {sseSpaceRecord("SpaceAdded", "Alpha")}),
                        sseStep("doSpaceModified", {"$Alpha"}, {sseSpaceRecord("SpaceAdded", "Alpha")}),
                        // The Space signals the new root itself.
                        sseStep("moveRoot", {"Alpha"}, {sseSpaceRecord("SpaceRenamed", "Alpha")}),
                        sseStep("doSpaceModified", {"$Alpha"}, {sseOverlayRecord("Alpha")})};
        // Moved before it was announced: added with the new root, not renamed.
        QTest::newRow("menu: moved before announced is added")
            << QByteArray("?events=menu") << QStringList{"Alpha"}
            << SseSteps{sseStep("open", {}, {sseSpaceRecord("SpaceAdded", "Alpha")}),
                        sseStep("moveRoot", {"Alpha"}, {sseSpaceRecord("SpaceAdded", "Alpha")}),
                        sseStep("doSpaceModified", {"$Alpha"}, {sseOverlayRecord("Alpha")})};
        // An addition has to look the Space up and carries neither ID nor path when it finds none.
        // A deletion passes on the ID it was raised with.
        QTest::newRow("menu: an unknown Space carries only the event")
            << QByteArray("?events=menu") << QStringList()
            << SseSteps{sseStep("open", {}), sseStep("doSpaceAdded", {9999}, {sseMap({{"event", "SpaceAdded"}})}),
                        sseStep("doSpaceDeleted", {9999}, {sseMap({{"event", "SpaceDeleted"}, {"spaceId", 9999}})})};
        // A run of signals without a single record. They are judged together at the marker, so a
        // failure here shows the surplus record but not the step that caused it; the record's
        // event name tells.
        QTest::newRow("menu: other streams' signals are not heard")
            << QByteArray("?events=menu") << QStringList{"Alpha", "file Alpha"}
            << SseSteps{sseStep("open", {}, {sseSpaceRecord("SpaceAdded", "Alpha")}),
                        sseStep("mountFileSystemChanged", {true}), sseStep("menuAction", {1, 2, "open"}),
                        sseStep("fileEntryChanged", {"file"}), sseStep("versionEntryChanged", {"version"}),
                        sseStep("softLockSet", {"$Alpha", "file"}), sseStep("fuseStarted", {})};
        // Another letter case is the default stream.
        QTest::newRow("Menu: the default stream")
            << QByteArray("?events=Menu") << QStringList{"Alpha"}
            << SseSteps{sseStep("open", {}),
                        sseStep("doSpaceModified", {"$Alpha"}, {sseIdRecord("SpaceModified", "Alpha")})};

        // ---- default ----
        QTest::newRow("default: version unpublished")
            << QByteArray() << QStringList{"Alpha", "file Alpha"}
            << SseSteps{sseStep("open", {}),
                        sseStep("fileVersionUnpublished", {"$Alpha", "$file", 77}, {unpublished}),
                        // An unknown file: "versionId" only.
                        sseStep("fileVersionUnpublished", {"$Alpha", 99999, 5},
                                {sseMap({{"event", "FileVersionUnpublished"}, {"versionId", 5}})})};
        QTest::newRow("default: version published")
            << QByteArray() << QStringList{"Alpha", "file Alpha"}
            << SseSteps{sseStep("open", {}),
                        sseStep("fileVersionPublished", {"$Alpha", "$file", "$version"}, {published})};
        QTest::newRow("default: version changed")
            << QByteArray() << QStringList{"Alpha", "file Alpha"}
            << SseSteps{sseStep("open", {}), sseStep("versionEntryChanged", {"version"}, {versionChanged})};
        QTest::newRow("default: file changed")
            << QByteArray() << QStringList{"Alpha", "file Alpha"}
            << SseSteps{sseStep("open", {}), sseStep("fileEntryChanged", {"file"}, {sseFileStateRecord()})};
        // A soft lock: the entry, then its overlay.
        QTest::newRow("default: soft lock set and removed")
            << QByteArray() << QStringList{"Alpha", "file Alpha"}
            << SseSteps{sseStep("open", {}),
                        sseStep("softLockSet", {"$Alpha", "file"}, {sseFileStateRecord(), sseFileOverlayRecord()}),
                        sseStep("softLockRemoved", {"$Alpha", "file"}, {sseFileStateRecord(), sseFileOverlayRecord()})};
        // Additions and deletions of Spaces are silent on this stream, which is why its marker is
        // a modification and not a deletion.
        QTest::newRow("default: Space modified")
            << QByteArray() << QStringList{"Alpha"}
            << SseSteps{sseStep("open", {}), sseStep("doSpaceModified", {"$Alpha"}, {sseIdRecord("SpaceModified", "Alpha")}),
                        sseStep("doSpaceAdded", {"$Alpha"}), sseStep("doSpaceDeleted", {"$Alpha"}),
                        sseStep("mountFileSystemChanged", {true}), sseStep("menuAction", {1, 2, "open"})};
        // The three signals carry different kinds of argument: an ID, a file, and a lock with an
        // ID. Qt has to copy them into the queued event, which needs their types registered; with
        // an unregistered type the call is not queued and the records would not come.
        QTest::newRow("default: signals from a task thread")
            << QByteArray() << QStringList{"Alpha", "file Alpha"}
            << SseSteps{sseStep("open", {}),
                        sseStep("worker:doSpaceModified", {"$Alpha"}, {sseIdRecord("SpaceModified", "Alpha")}),
                        sseStep("worker:fileEntryChanged", {"file"}, {sseFileStateRecord()}),
                        sseStep("worker:softLockSet", {"$Alpha", "file"},
                                {sseFileStateRecord(), sseFileOverlayRecord()})};

        // ---- "overlay" ----
        // No active Space: no initial records at all.
        QTest::newRow("overlay: no active Space")
            << QByteArray("?events=overlay") << QStringList()
            << SseSteps{sseStep("open", {}),
                        sseStep("mountFileSystemChanged", {true},
                                {sseMap({{"event", "MountFileSystemChanged"}, {"mounted", true}})}),
                        sseStep("mountFileSystemChanged", {false},
                                {sseMap({{"event", "MountFileSystemChanged"}, {"mounted", false}})}),
                        sseStep("fuseStarted", {}, {sseMap({{"event", "FuseStarted"}, {"result", true}})}),
                        sseStep("settingChanged", {loggingLevel})};
        // An uploaded file adds no initial record, as the following rows show; version number 0 is
        // what brings this one.
        QTest::newRow("overlay: a file not uploaded yet at opening")
            << QByteArray("?events=overlay") << QStringList{"Alpha", "unuploaded Alpha"}
            << SseSteps{sseStep("open", {}, {sseSpaceRecord("SpaceAdded", "Alpha"),
                                             sseFileOverlayRecord("OverlayFileSyncingState")})};
        QTest::newRow("overlay: file changed")
            << QByteArray("?events=overlay") << QStringList{"Alpha", "file Alpha"}
            << SseSteps{sseStep("open", {}, {sseSpaceRecord("SpaceAdded", "Alpha")}),
                        sseStep("fileEntryChanged", {"file"}, {sseFileOverlayRecord()})};
        QTest::newRow("overlay: soft lock set and removed")
            << QByteArray("?events=overlay") << QStringList{"Alpha", "file Alpha"}
            << SseSteps{sseStep("open", {}, {sseSpaceRecord("SpaceAdded", "Alpha")}),
                        sseStep("softLockSet", {"$Alpha", "file"}, {sseFileStateRecord(), sseFileOverlayRecord()}),
                        sseStep("softLockRemoved", {"$Alpha", "file"}, {sseFileStateRecord(), sseFileOverlayRecord()})};
        // One record for each version in the list. The Space here has no read confirmations
        // enabled, so the overlay stays at 2; the second step shows that an empty list is silent.
        QTest::newRow("overlay: read confirmations changed")
            << QByteArray("?events=overlay") << QStringList{"Alpha", "file Alpha"}
            << SseSteps{sseStep("open", {}, {sseSpaceRecord("SpaceAdded", "Alpha")}),
                        sseStep("readConfirmationsChanged", {"$Alpha", QVariantList{"$version"}}, {overlayVersion}),
                        sseStep("readConfirmationsChanged", {"$Alpha", QVariantList()})};
        // The filter that turns a repeated modification into an overlay update does not apply to
        // doSpaceAdded: it gives "SpaceAdded" again for a Space that was announced before.
        QTest::newRow("overlay: the filtered Space handling")
            << QByteArray("?events=overlay") << QStringList{"Alpha"}
            << SseSteps{sseStep("open", {}, {sseSpaceRecord("SpaceAdded", "Alpha")}),
                        sseStep("doSpaceModified", {"$Alpha"}, {sseSpaceRecord("SpaceAdded", "Alpha")}),
                        sseStep("doSpaceModified", {"$Alpha"}, {sseOverlayRecord("Alpha")}),
                        sseStep("doSpaceAdded", {"$Alpha"}, {sseSpaceRecord("SpaceAdded", "Alpha")}),
                        sseStep("menuAction", {1, 2, "open"})};
        QTest::newRow("overlay: signals from a task thread")
            << QByteArray("?events=overlay") << QStringList{"Alpha", "file Alpha"}
            << SseSteps{sseStep("open", {}, {sseSpaceRecord("SpaceAdded", "Alpha")}),
                        sseStep("worker:doSpaceModified", {"$Alpha"}, {sseSpaceRecord("SpaceAdded", "Alpha")}),
                        sseStep("worker:versionEntryChanged", {"version"}, {overlayVersion}),
                        sseStep("worker:softLockRemoved", {"$Alpha", "file"},
                                {sseFileStateRecord(), sseFileOverlayRecord()})};

        // ---- "FuseFileSystem" ----
        // Only virtual Spaces are announced.
        QTest::newRow("fuse: virtual Spaces at opening")
            << QByteArray("?events=FuseFileSystem") << QStringList{"Plain", "Virtual"}
            << SseSteps{sseStep("open", {}, {sseSpaceRecord("SpaceAdded", "Virtual")})};
        // "UpdateSettings" only for its four settings; "autoDelete" 0 while
        // disabled, whatever it holds. The store's own (queued) change
        // signals go before the stream opens; later ones reach it through
        // the hub.
        QTest::newRow("fuse: settings")
            << QByteArray("?events=FuseFileSystem") << QStringList()
            << SseSteps{sseStep("setting", {autoDeleteEnabled, false}), sseStep("setting", {autoDelete, 30}),
                        sseStep("processEvents", {}), sseStep("open", {}),
                        sseStep("settingChanged", {int(CSetting::HTTP_API_PORT)}),
                        sseStep("settingChanged", {autoDelete}, {settingsRecord0}),
                        sseStep("settingChanged", {loggingLevel}, {settingsRecord0}),
                        sseStep("setting", {autoDeleteEnabled, true}, {settingsRecord30}),
                        sseStep("setting", {autoDeleteEnabled, false}, {settingsRecord0})};
        // 12 is passed through without a file behind it. The log text proves that the action went
        // through its handler.
        QTest::newRow("fuse: menu action")
            << QByteArray("?events=FuseFileSystem") << QStringList{"Virtual"}
            << SseSteps{sseStep("open", {}, {sseSpaceRecord("SpaceAdded", "Virtual")}),
                        sseStep("menuAction", {"$Virtual", 12, "share"},
                                {sseMap({{"event", "MenuAction"}, {"spaceId", "$Virtual"}, {"fileId", 12},
                                         {"action", "share"}})},
                                QStringLiteral("processing onMenuAction"))};
        // The Space keeps its virtual flag during the whole row. The value carried by the signal
        // decides between deletion and addition, not the Space's state.
        QTest::newRow("fuse: virtual switched off and on")
            << QByteArray("?events=FuseFileSystem") << QStringList{"Virtual"}
            << SseSteps{sseStep("open", {}, {sseSpaceRecord("SpaceAdded", "Virtual")}),
                        sseStep("virtualSpaceChanged", {"$Virtual", false}, {sseIdRecord("SpaceDeleted", "Virtual")}),
                        sseStep("virtualSpaceChanged", {"$Virtual", true}, {sseSpaceRecord("SpaceAdded", "Virtual")})};
        // Writing 0 clears the virtual flag without a record of its own; the next modification
        // brings the deletion, and the one after it stays silent.
        QTest::newRow("fuse: no longer virtual, deleted once")
            << QByteArray("?events=FuseFileSystem") << QStringList{"Virtual"}
            << SseSteps{sseStep("open", {}, {sseSpaceRecord("SpaceAdded", "Virtual")}),
                        sseStep("doSpaceModified", {"$Virtual"}, {sseSpaceRecord("SpaceAdded", "Virtual")}),
                        sseStep("flags", {"Virtual", 0}),
                        sseStep("doSpaceModified", {"$Virtual"}, {sseIdRecord("SpaceDeleted", "Virtual")}),
                        sseStep("doSpaceModified", {"$Virtual"})};
        // A non-virtual Space is never shown here; a virtual one is.
        QTest::newRow("fuse: only virtual Spaces are shown")
            << QByteArray("?events=FuseFileSystem") << QStringList{"Plain", "Virtual"}
            << SseSteps{sseStep("open", {}, {sseSpaceRecord("SpaceAdded", "Virtual")}),
                        sseStep("doSpaceModified", {"$Plain"}), sseStep("doSpaceAdded", {"$Plain"}),
                        sseStep("doSpaceModified", {"$Virtual"}, {sseSpaceRecord("SpaceAdded", "Virtual")}),
                        sseStep("doSpaceModified", {"$Virtual"}, {sseOverlayRecord("Virtual")}),
                        sseStep("mountFileSystemChanged", {true}), sseStep("fuseStarted", {})};
        QTest::newRow("fuse: file changed")
            << QByteArray("?events=FuseFileSystem") << QStringList{"Virtual", "file Virtual"}
            << SseSteps{sseStep("open", {}, {sseSpaceRecord("SpaceAdded", "Virtual")}),
                        sseStep("fileEntryChanged", {"file"}, {fileChanged})};
        // Neither current version: nothing; the current one: "FileUpdated".
        QTest::newRow("fuse: version changed")
            << QByteArray("?events=FuseFileSystem") << QStringList{"Virtual", "file Virtual", "trashed Virtual"}
            << SseSteps{sseStep("open", {}, {sseSpaceRecord("SpaceAdded", "Virtual")}),
                        sseStep("versionEntryChanged", {"otherVersion"}),
                        sseStep("versionEntryChanged", {"version"}, {fileUpdated})};
        // The folder still lives outside the trash: no "FileDeleted".
        QTest::newRow("fuse: trashed folder with a live twin")
            << QByteArray("?events=FuseFileSystem") << QStringList{"Virtual", "file Virtual", "trashed Virtual"}
            << SseSteps{sseStep("open", {}, {sseSpaceRecord("SpaceAdded", "Virtual")}),
                        sseStep("fileEntryChanged", {"trashed"}, {}, QStringLiteral("the folder was not trashed"))};
        // The opening announces nothing for this Space, and its file and version signals are
        // silent too. The same signals on a virtual Space give "FileChanged" and "FileUpdated" in
        // the rows above.
        QTest::newRow("fuse: files of a Space that is not virtual")
            << QByteArray("?events=FuseFileSystem") << QStringList{"Alpha", "file Alpha"}
            << SseSteps{sseStep("open", {}), sseStep("fileEntryChanged", {"file"}),
                        sseStep("versionEntryChanged", {"version"})};
    }

    void streams()
    {
        QFETCH(QByteArray, query);
        QFETCH(QStringList, setup);
        QFETCH(SseSteps, steps);
        buildWorld(setup);
        // A failed check inside buildWorld() returns just from there. Without this test the steps
        // would run against half a world and bury the first failure under later ones.
        if (QTest::currentTestFailed())
            return;
        // One stream serves the whole row and is opened by its "open" step. Steps that come before
        // it, as in the settings row, act while no stream listens.
        SseStream stream;
        for (const SseStep &step : steps) {
            runStep(stream, query, step);
            // Needed for the same reason: going on after a failed step would compare later records
            // against the wrong expectations, or wait for records that do not come.
            if (QTest::currentTestFailed())
                return;
        }
        const bool byDefault = sseIsDefaultStream(query);
        if (byDefault)
            emit CSwitchBoard::instance()->doSpaceModified(4242);
        else
            sseEmitMarker();
        const QVariantMap marker = byDefault ? sseMap({{"event", "SpaceModified"}, {"spaceId", 4242}}) : kSseMarker;
        // One read is enough. Records keep their order, so if any step caused one more than it
        // listed, that record stands here and not the marker.
        QCOMPARE(QString::fromUtf8(QtJson::serialize(stream.next())), QString::fromUtf8(QtJson::serialize(marker)));
        // The head is known only after a record was read, so it is checked last. Header names have
        // no fixed letter case, hence the lowered text for the other two.
        QVERIFY(stream.head().startsWith("HTTP/1.1 200"));
        QVERIFY(stream.head().toLower().contains("content-type: text/event-stream; charset=utf-8"));
        QVERIFY(stream.head().toLower().contains("cache-control: no-cache"));
    }

    void overlayOfChangedVersion_data()
    {
        QTest::addColumn<int>("fileFlags");
        QTest::addColumn<int>("versionNo");
        QTest::addColumn<bool>("inFs");
        QTest::addColumn<bool>("published");
        // The Space holds a file soft lock on the file.
        QTest::addColumn<bool>("locked");
        // The Space has read confirmations; the version was opened.
        QTest::addColumn<bool>("confirmations");
        QTest::addColumn<bool>("opened");
        QTest::addColumn<int>("overlay");
        // The rows together fix an order of precedence. 3 wins over 1, as this row has version 0
        // and still gives 3. 1, 3 and 7 win over the lock's 6, which in turn wins over published
        // (5) and unread (9). 2 is what is left when nothing else applies. The file flags 12 and
        // 20 both lead to 3, plain 4 does not.
        QTest::newRow("conflict before upload") << (4 | 8) << 0 << true << false << false << false << false << 3;
        QTest::newRow("name conflict") << (4 | 16) << 1 << true << false << false << false << false << 3;
        QTest::newRow("not uploaded") << 4 << 0 << true << false << false << false << false << 1;
        QTest::newRow("in sync") << 4 << 1 << true << false << false << false << false << 2;
        QTest::newRow("published") << 4 << 1 << true << true << false << false << false << 5;
        // Here addFile() adds a second version: the event is about version 1, the one in the file
        // system, while version 2 is the current one. That gives 7.
        QTest::newRow("not local") << 4 << 1 << false << false << false << false << false << 7;
        QTest::newRow("locked") << 4 << 1 << true << false << true << false << false << 6;
        QTest::newRow("locked, published") << 4 << 1 << true << true << true << false << false << 6;
        QTest::newRow("locked, not local") << 4 << 1 << false << false << true << false << false << 7;
        QTest::newRow("locked, not uploaded") << 4 << 0 << true << false << true << false << false << 1;
        QTest::newRow("locked, conflict") << (4 | 8) << 1 << true << false << true << false << false << 3;
        QTest::newRow("locked, before confirmations") << 4 << 1 << true << false << true << true << false << 6;
        // This row and the next one differ only in `opened`: with the open time unset the overlay
        // is 9, with it set the file counts as in sync again and gives 2.
        QTest::newRow("confirmations, unread") << 4 << 1 << true << false << false << true << false << 9;
        QTest::newRow("confirmations, read") << 4 << 1 << true << false << false << true << true << 2;
        QTest::newRow("confirmations, read, published") << 4 << 1 << true << true << false << true << true << 5;
        QTest::newRow("confirmations, not local") << 4 << 1 << false << false << false << true << false << 7;
        QTest::newRow("confirmations, not uploaded") << 4 << 0 << true << false << false << true << false << 1;
        QTest::newRow("confirmations, name conflict") << (4 | 16) << 1 << true << false << false << true << false << 3;
    }

    void overlayOfChangedVersion()
    {
        QFETCH(int, fileFlags);
        QFETCH(int, versionNo);
        QFETCH(bool, inFs);
        QFETCH(bool, published);
        QFETCH(bool, locked);
        QFETCH(bool, confirmations);
        QFETCH(bool, opened);
        QFETCH(int, overlay);
        const QSharedPointer<CSpace> a = addSpace(QStringLiteral("Alpha"), true,
            confirmations ? CSpace::SF_ReadConfirmations : QFlags<CSpace::SpaceFlag>());
        QVERIFY(a);
        // Makes sure that the option reached the Space. Otherwise the confirmation rows would
        // silently test an ordinary one.
        QCOMPARE(a->isReadConfirmationEnabled(), confirmations);
        QVERIFY(a->isKMPv3Compatible());
        quint32 fileID = 0;
        quint32 versionID = 0;
        addFile(a->getSpaceID(), versionNo, {{"Flags", fileFlags}}, &fileID, &versionID, inFs);
        if (published) {
            // The row names the same version that the event below is about. It goes straight into
            // the table, so the caches have to be refreshed before the version is read.
            QVERIFY(CDBFixture::insertRow(QStringLiteral("tbl_publishedversion"),
                {{"SpaceID", a->getSpaceID()}, {"FileID", fileID}, {"VersionID", versionID}, {"PublisherID", 1},
                 {"PublishTime", 1000.0}, {"ExpiryTime", 0.0}, {"PublishName", QStringLiteral("a.txt")}}) != 0);
            refreshCaches(a->getSpaceID());
        }
        // The statement matches by file, so it marks each of its versions as opened, two of them
        // when `inFs` is false. That is why one row or more is accepted.
        if (opened) {
            CDBQuery query =
                CDBQuery::mkPrepared(QStringLiteral("UPDATE tbl_version SET OpenTime = ? WHERE FileID = ?"));
            query.bindValue(0, 5000.0);
            query.bindValue(1, fileID);
            int rows = 0;
            QVERIFY(query.execute(&rows) && rows >= 1);
            refreshCaches(a->getSpaceID());
        }
        if (locked) {
            // Unlike the "softLockSet" steps, which just raise the signal, this puts a real lock
            // into the Space. The overlay is worked out from the Space's state, so a signal alone
            // would not be enough here.
            const QByteArray global = CGuiItemCache::instance()->getFile(fileID, true).getGlobalID();
            QVERIFY(a->setFileLock(global, QByteArray()));
            QCOMPARE(a->getFileLock(global).getFileGlobalID(), global);
            // Whatever the lock raised goes before the stream opens.
            QCoreApplication::processEvents();
        }
        // Read after all writes and refreshes, so that the object handed to the signal matches the
        // database.
        const CDBVersion version = CGuiItemCache::instance()->getVersionsByIdList({versionID}).value(0);
        QVERIFY(version.isValid(true));

        SseStream stream;
        QVERIFY(stream.open("?events=overlay", m_Client->cookie()));
        // The initial records of the Space and its unconfirmed files.
        QCOMPARE(stream.next().value(QStringLiteral("event")).toString(), QStringLiteral("SpaceAdded"));
        emit CSwitchBoard::instance()->versionEntryChanged(version);
        // Raised right behind the event under test. If that event brings no record, the loop meets
        // the marker and fails with a clear message instead of waiting for the time to run out.
        sseEmitMarker();
        QVariantMap got;
        // Skips whatever initial records are still to come, for example "OverlayFileSyncingState"
        // for a file with version number 0.
        for (;;) {
            got = stream.next();
            if (got == kSseMarker)
                QFAIL("no OverlayVersionUpdate");
            if (got.value(QStringLiteral("event")) == QLatin1String("OverlayVersionUpdate"))
                break;
        }
        QCOMPARE(got, sseMap({{"event", "OverlayVersionUpdate"}, {"name", "a.txt"}, {"path", "/docs/"},
                              {"spaceId", a->getSpaceID()}, {"fileId", fileID}, {"isDir", false},
                              {"overlay", overlay}}));
    }

    // The object and its hub connections go with the connection.
    // A stream lives no longer than its session: logout ends it at once,
    // not at the next event.
    void endsWithItsSession()
    {
        SseStream stream;
        QVERIFY(stream.open(QByteArray(), m_Client->cookie()));
        // Reading one record first proves that the stream was working, so its later end can be put
        // down to the session.
        emit CSwitchBoard::instance()->doSpaceModified(5);
        QCOMPARE(stream.next(), sseMap({{"event", "SpaceModified"}, {"spaceId", 5}}));
        // What "logout" does to the session.
        QVERIFY(!CWebSessions::instance()->invalidateCurrentSession(QString::fromUtf8(m_Client->cookie())).isEmpty());
        // No event follows and the stream has no timer of its own: only the
        // session's end can close it (the wait is a hang guard of a minute).
        QVERIFY2(stream.client().waitForClosed(), "the stream outlived its session");
    }

    // A stream opened with the API password ends when the password
    // changes; a stream of a login session goes on.
    void endsWithTheApiPasswordChange()
    {
        CSettings *settings = CKernel::sSettings();
        // As in basicAuthorization(), the test itself has to clear this password again on each
        // path that leaves it.
        QVERIFY(settings->setSetting(CSetting::HTTP_API_PASSWORD, QStringLiteral("sse-old")));
        const QByteArray login = CKernel::sRegServer()->getLoginName().toUtf8();
        SseStream byPassword;
        const bool opened = byPassword.open(QByteArray(), QByteArray(),
                                            "Authorization: Basic " + (login + ":sse-old").toBase64() + "\r\n");
        SseStream bySession;
        const bool sessionOpened = bySession.open(QByteArray(), m_Client->cookie());
        // The checks that follow would leave the test when one of them fails, so the password is
        // cleared before them in that case.
        if (!opened || !sessionOpened)
            settings->setSetting(CSetting::HTTP_API_PASSWORD, QString());
        QVERIFY(opened);
        QVERIFY(sessionOpened);
        // Both streams receive this one, which shows that they were alive before the password
        // changes.
        emit CSwitchBoard::instance()->doSpaceModified(7);
        QCOMPARE(byPassword.next(), sseMap({{"event", "SpaceModified"}, {"spaceId", 7}}));
        QCOMPARE(bySession.next(), sseMap({{"event", "SpaceModified"}, {"spaceId", 7}}));

        QVERIFY(settings->setSetting(CSetting::HTTP_API_PASSWORD, QStringLiteral("sse-new")));
        // Closed before the next event is sent: the change itself ended it.
        const bool closed = byPassword.client().waitForClosed();
        emit CSwitchBoard::instance()->doSpaceModified(8);
        // Shows that the change ended just the stream that was opened with the password.
        const QVariantMap next = bySession.next();
        QVERIFY(settings->setSetting(CSetting::HTTP_API_PASSWORD, QString()));
        QVERIFY2(closed, "the stream outlived the password it was opened with");
        QCOMPARE(next, sseMap({{"event", "SpaceModified"}, {"spaceId", 8}}));
    }

    // A session that lapsed unannounced between events gets nothing more:
    // each event checks it again.
    void lapsedSessionSendsNothing()
    {
        SseStream stream;
        QVERIFY(stream.open(QByteArray(), m_Client->cookie()));
        // What came before the session lapsed is not in question; the search below starts behind
        // these bytes.
        const qint64 before = stream.client().receivedCount();
        CWebSessions *store = CWebSessions::instance();
        // The store knows a session by its bare value, while the cookie reads "SessionID=<value>";
        // the 10 characters of the prefix are cut off.
        const QByteArray value = m_Client->cookie().mid(int(qstrlen("SessionID=")));
        // A copy, so the changed session has to be inserted again under the same key. Going around
        // invalidateCurrentSession() is the point: the stream is not told and has to find out by
        // itself.
        CWebSessions::CWebSession session = store->value(value);
        QVERIFY(!session.isNull());
        session.m_Invalid = true;
        store->insert(value, session);
        emit CSwitchBoard::instance()->doSpaceModified(6);
        // Closing is the reaction to the event just raised. Waiting for it first means that no
        // more bytes can follow when the buffer is searched.
        QVERIFY(stream.client().waitForClosed());
        QVERIFY(!stream.client().buffered().mid(int(before)).contains("SpaceModified"));
    }

    // The stream's headers arrive before its first event: a client knows
    // the stream is open while the agent has nothing to say.
    void headersBeforeAnyEvent()
    {
        SseStream stream;
        QVERIFY(stream.open(QByteArray(), m_Client->cookie()));
        // The head may come in pieces, so each pass waits for at least one more byte. nextRaw()
        // would not do here, as it returns only with a record or after its wait has failed.
        while (!stream.client().buffered().contains("\r\n\r\n"))
            QVERIFY(stream.client().waitForReceived(stream.client().receivedCount() + 1));
        const QByteArray all = stream.client().buffered();
        QVERIFY2(all.startsWith("HTTP/1.1 200"), all.constData());
        QVERIFY(all.toLower().contains("content-type: text/event-stream"));
        // Nothing was raised and the default stream has no initial records, so what arrived is the
        // head alone.
        QVERIFY(!all.contains("data:"));
    }

    // Without an API password, Basic credentials are the account's: a
    // stream opened with them ends when the account password is changed;
    // a stream of a login session goes on.
    void endsWithTheAccountPasswordChange()
    {
        CRegServer *regServer = CKernel::sRegServer();
        // A precondition: with an API password set, the Basic credentials would be checked against
        // that and the account's password would play no part.
        QVERIFY(CKernel::sSettings()->getSettingAsString(CSetting::HTTP_API_PASSWORD).isEmpty());
        // Put back near the end. Between the change of the hash and that point nothing may leave
        // the test, so the results are collected in variables and checked afterwards.
        const QString savedHash = regServer->getLocalUserPasswordMD5();
        regServer->setLocalUserPasswordMD5(regServer->getMD6Hash(QStringLiteral("Old-Account-Pw1"), nullptr), nullptr);
        // Declared before the guard that holds its address. Locals die in reverse order, so the
        // guard lets go of the engine before the engine is destroyed.
        CSseAccountLoginEngine engine;
        CRegLogin::CScopedInstanceForTesting guard(&engine);
        const QByteArray login = regServer->getLoginName().toUtf8();
        SseStream byPassword;
        const bool opened = byPassword.open(QByteArray(), QByteArray(),
                                            "Authorization: Basic " + (login + ":Old-Account-Pw1").toBase64() + "\r\n");
        SseStream bySession;
        const bool sessionOpened = bySession.open(QByteArray(), m_Client->cookie());
        emit CSwitchBoard::instance()->doSpaceModified(7);
        // A stream that did not open is not read, which would just wait for a record that cannot
        // come; the empty map then fails in the checks below.
        const QVariantMap first = opened ? byPassword.next() : QVariantMap();
        const QVariantMap sessionFirst = sessionOpened ? bySession.next() : QVariantMap();

        // The change goes through the agent's own HTTP call, in the login session, and not
        // straight to the registration object. The engine above then accepts it and stores the new
        // hash.
        const CApiTestReply changed = m_Client->postJson(
            QStringLiteral("tempPasswordLogin"),
            QVariantMap {{QStringLiteral("tempPassword"), QStringLiteral("Old-Account-Pw1")},
                         {QStringLiteral("password"), QStringLiteral("New-Account-Pw2")},
                         {QStringLiteral("verifyPassword"), QStringLiteral("New-Account-Pw2")}});
        // Waited for before the next event, so the password change alone must have ended the
        // stream.
        const bool closed = opened && byPassword.client().waitForClosed();
        emit CSwitchBoard::instance()->doSpaceModified(8);
        const QVariantMap next = sessionOpened ? bySession.next() : QVariantMap();
        regServer->setLocalUserPasswordMD5(savedHash, nullptr);

        QVERIFY(opened);
        QVERIFY(sessionOpened);
        QCOMPARE(first, sseMap({{"event", "SpaceModified"}, {"spaceId", 7}}));
        QCOMPARE(sessionFirst, sseMap({{"event", "SpaceModified"}, {"spaceId", 7}}));
        QVERIFY2(changed.received && changed.status == 200, changed.body.constData());
        QVERIFY(closed);
        QCOMPARE(next, sseMap({{"event", "SpaceModified"}, {"spaceId", 8}}));
    }

    void goneAfterDisconnect()
    {
        SseStream stream;
        QVERIFY(stream.open(QByteArray(), m_Client->cookie()));
        emit CSwitchBoard::instance()->doSpaceModified(3);
        QCOMPARE(stream.next(), sseMap({{"event", "SpaceModified"}, {"spaceId", 3}}));
        // Watches the server's object on its own, without keeping it alive.
        const QPointer<QObject> object = stream.object();
        QVERIFY(!object.isNull());
        // The client drops the connection without a word to the server, which has to notice the
        // loss and clean up by itself.
        stream.client().abort();
        // The object goes while the event loop runs, so its end is polled for and not expected at
        // once.
        QTRY_VERIFY_WITH_TIMEOUT(object.isNull(), CRawHttpClient::kWaitMs);
        // Its hub connections went with it: another stream still hears the
        // hub, and nothing touches the deleted one.
        SseStream other;
        QVERIFY(other.open(QByteArray(), m_Client->cookie()));
        emit CSwitchBoard::instance()->doSpaceModified(4);
        QCOMPARE(other.next(), sseMap({{"event", "SpaceModified"}, {"spaceId", 4}}));
    }
};

// The class with Q_OBJECT is defined in a source file and not in a header, so the generated code
// has to be included below, where the class is complete.
KM_TEST_MAIN(TestSse)
#include "tst_sse.moc"
