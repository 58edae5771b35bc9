#pragma once

// CContextMenuWorld: the agent as the desktop shell extension meets it, for
// the context-menu tests of the JSON API. One CScenarioFixture (the
// registration and Host Server doubles, a temporary home with its own
// `spaces-path`), the HTTP API listening on loopback and a client with a
// real "api" session, and these Spaces with rows and files on disk:
//
//   Team (KMPv3, read confirmations on)   /doc.txt      published, current
//                                         /secret.txt   encrypted publication
//                                         /old.txt      2 versions, the first published
//                                         /plain.txt    nothing
//                                         /locked.txt   soft lock of another member
//                                         /mine.txt     soft lock of the local user
//                                         /bad.txt      invalid path name
//                                         /behind.txt   current version not on disk
//                                         /box          folder with an inbox
//                                         /box/inner.txt
//                                         /empty        folder without an inbox
//   Second (KMPv3)                        /a.txt published, /b.txt own soft lock
//   Frozen (archived: no local commits)   /f.txt
//   Old (host 3.5.3: no soft locks)       /x.txt
//   Outside (root outside the Spaces folder, reached through the link
//   "<spaces-path>/Link" below the Spaces folder)
//
// Header-only: the support library does not link the API. Main thread.

#include <memory>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QVariantMap>

#include "core/GuiItemCache.h"
#include "core/GuiVersionStatusCache.h"
#include "core/SoftLock.h"
#include "core/SoftLocks.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "cryptography/LocalCrypter.h"
#include "core/Task.h"
#include "db/DBConnection.h"
#include "db/DBFile.h"
#include "db/DBFlags.h"
#include "db/DBQuery.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "misc/Path.h"
#include "misc/SpacePathKey.h"
#include "support/ApiTestClient.h"
#include "support/DBFixture.h"
#include "support/ScenarioFixture.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTree.h"

class CContextMenuWorld
{
public:
    std::unique_ptr<CScenarioFixture> scenario;
    std::unique_ptr<CApiTestClient> client;
    std::unique_ptr<CSpaceTreeBuilder> tree;
    QTemporaryDir outsideFolder;
    quint32 team = 0;
    quint32 second = 0;
    quint32 frozen = 0;
    quint32 old = 0;
    quint32 outside = 0;
    quint32 localDevice = 0;
    QByteArray encryptionKey = QByteArray("0123456789abcdef0123456789abcdef\xff\xfe", 34);

    // Everything above; false with the reason in *error. `keepRunFlags`:
    // the process keeps the run flags the test set (see CScenarioFixture).
    bool setUp(QString *error, bool keepRunFlags = false)
    {
        scenario.reset(new CScenarioFixture);
        if (keepRunFlags)
            scenario->keepRunFlags();
        if (!scenario->setUp())
            return failed(error, scenario->lastError());
        if (!CApiTestClient::startApi())
            return failed(error, QStringLiteral("API not listening"));
        team = scenario->addKmpv3Space(QStringLiteral("Team"));
        second = scenario->addKmpv3Space(QStringLiteral("Second"));
        if (team == 0 || second == 0)
            return failed(error, scenario->lastError());
        space(second)->setEnabled(true);
        QSharedPointer<CSpace> teamSpace = space(team);
        teamSpace->setEnabled(true);
        teamSpace->setSpaceFlags(teamSpace->getSpaceFlags() | CSpace::SF_ReadConfirmations);
        localDevice = scenario->spaces().localMember(team).deviceIDs.value(0);

        CSpaceFixture::SpaceOptions frozenOptions;
        frozenOptions.name = QStringLiteral("Frozen");
        frozenOptions.mode = CSpace::M_Archived;
        CSpaceFixture::SpaceOptions oldOptions;
        oldOptions.name = QStringLiteral("Old");
        oldOptions.hostServerVersion = QStringLiteral("3.5.3");
        // A host of its own: the Spaces of one host share its version. Never
        // contacted, the engine does not run.
        oldOptions.url = QStringLiteral("km2://4711@127.0.0.1:9/space");
        CSpaceFixture::SpaceOptions outsideOptions;
        outsideOptions.name = QStringLiteral("Outside");
        if (!outsideFolder.isValid())
            return failed(error, QStringLiteral("no outside folder"));
        outsideOptions.root = CPath(outsideFolder.path() + QStringLiteral("/Outside"));
        frozen = addSpace(frozenOptions);
        old = addSpace(oldOptions);
        outside = addSpace(outsideOptions);
        if (frozen == 0 || old == 0 || outside == 0)
            return failed(error, QStringLiteral("no plain Space"));
        if (!QFile::link(outsideOptions.root.absolutePathAndName(), linkPath()))
            return failed(error, QStringLiteral("no link"));

        tree.reset(new CSpaceTreeBuilder(scenario->spaces().db(), team, space(team)->getSpaceRoot()));
        CSpaceTreeOptions two;
        two.versions = 2;
        for (const char *name : {"/doc.txt", "/secret.txt", "/plain.txt", "/locked.txt", "/mine.txt", "/bad.txt",
                 "/box/inner.txt"}) {
            if (tree->file(QString::fromLatin1(name), "content of " + QByteArray(name)) == 0)
                return failed(error, QStringLiteral("no file ") + QString::fromLatin1(name));
        }
        if (tree->file(QStringLiteral("/old.txt"), "old", two) == 0
            || tree->file(QStringLiteral("/behind.txt"), "behind", two) == 0 || tree->folder(QStringLiteral("/empty")) == 0)
            return failed(error, QStringLiteral("no tree"));
        if (!setColumn(fileID(QStringLiteral("/bad.txt")), QStringLiteral("Flags"),
                int(4 | CDBFileFlag::InvalidPathName))
            || !setColumn(fileID(QStringLiteral("/behind.txt")), QStringLiteral("CurrentVersionIDInFS"),
                tree->versionIDs(QStringLiteral("/behind.txt")).value(0)))
            return failed(error, QStringLiteral("no flags"));
        CSpaceTreeBuilder secondTree(scenario->spaces().db(), second, space(second)->getSpaceRoot());
        CSpaceTreeBuilder frozenTree(scenario->spaces().db(), frozen, space(frozen)->getSpaceRoot());
        CSpaceTreeBuilder oldTree(scenario->spaces().db(), old, space(old)->getSpaceRoot());
        // The builders number their global IDs alike: these carry their own.
        CSpaceTreeOptions a, b, f, x;
        a.fileColumns.insert(QStringLiteral("GlobalID"), QByteArray("second-a"));
        b.fileColumns.insert(QStringLiteral("GlobalID"), QByteArray("second-b"));
        f.fileColumns.insert(QStringLiteral("GlobalID"), QByteArray("frozen-f"));
        x.fileColumns.insert(QStringLiteral("GlobalID"), QByteArray("old-x"));
        if (secondTree.file(QStringLiteral("/a.txt"), "a", a) == 0
            || secondTree.file(QStringLiteral("/b.txt"), "b", b) == 0
            || frozenTree.file(QStringLiteral("/f.txt"), "f", f) == 0
            || oldTree.file(QStringLiteral("/x.txt"), "x", x) == 0)
            return failed(error, QStringLiteral("no files of the other Spaces"));

        CSettings *settings = CKernel::sSettings();
        settings->setSetting(CSetting::INBOX_URL, QStringLiteral("https://inbox.example:8443/drop"));
        settings->setSetting(CSetting::INBOX_USER, QStringLiteral("inbox"));
        if (scenario->spaces().db().addInbox(team, localDevice, QStringLiteral("/box/")) == 0)
            return failed(error, QStringLiteral("no inbox"));

        const QVariantMap plainPublication;
        const QVariantMap encrypted {{"PublishFlags", 2}, {"Key", locallyEncrypted(encryptionKey)},
            {"PublishName", QStringLiteral("secret report.txt")}};
        if (!publish(QStringLiteral("/doc.txt"), tree->versionID(QStringLiteral("/doc.txt")), plainPublication)
            || !publish(QStringLiteral("/secret.txt"), tree->versionID(QStringLiteral("/secret.txt")), encrypted)
            || !publish(QStringLiteral("/old.txt"), tree->versionIDs(QStringLiteral("/old.txt")).value(0),
                plainPublication)
            || !publish(QStringLiteral("/a.txt"), secondTree.versionID(QStringLiteral("/a.txt")), plainPublication,
                second))
            return failed(error, QStringLiteral("no publication"));
        lockByOther(team, file(QStringLiteral("/locked.txt")).getGlobalID());
        if (!space(team)->setFileLock(file(QStringLiteral("/mine.txt")).getGlobalID(), QByteArray()))
            return failed(error, QStringLiteral("no own lock"));
        if (!space(second)->setFileLock(QByteArray("second-b"), QByteArray()))
            return failed(error, QStringLiteral("no own lock in the second Space"));
        refreshCaches();
        client.reset(new CApiTestClient);
        if (!client->hasSession())
            return failed(error, QStringLiteral("no session"));
        return true;
    }

    QSharedPointer<CSpace> space(quint32 id) const
    {
        return KM_GET_SPACE(scenario->manager(), id, CSpace::LK_None);
    }
    CPath spacesPath() const { return scenario->spaces().spacesPath(); }
    QString linkPath() const { return spacesPath().absolutePathAndName() + QStringLiteral("/Link"); }
    // The native local path of an entry of a Space ("" for its root).
    QString local(quint32 spaceID, const QString &relative = QString()) const
    {
        return space(spaceID)->getSpaceRoot().absolutePathAndName() + relative;
    }
    QString local(const QString &relative) const { return local(team, relative); }

    CDBFile file(const QString &path, quint32 spaceID = 0) const
    {
        return CGuiItemCache::instance()->getFile(CSpacePathKey(spaceID ? spaceID : team, CPath(path), false));
    }
    quint32 fileID(const QString &path, quint32 spaceID = 0) const { return file(path, spaceID).getID(); }

    // The caches are process-wide; rows written behind their back need a
    // fresh look.
    void refreshCaches() const
    {
        CGuiItemCache::instance()->squeeze(0);
        CGuiVersionStatusCache::instance()->refreshPublishedAndCommentedInfos({team, second, frozen, old, outside});
    }

    static bool setColumn(quint32 fileID, const QString &column, const QVariant &value)
    {
        CDBConnection::lockDatabase();
        CDBQuery query = CDBQuery::mkPrepared(QStringLiteral("UPDATE tbl_file SET %1 = ? WHERE ID = ?").arg(column));
        query.bindValue(0, value);
        query.bindValue(1, fileID);
        int rows = 0;
        const bool ok = query.execute(&rows) && rows == 1;
        CDBConnection::unlockDatabase();
        return ok;
    }

    bool publish(const QString &path, quint32 versionID, const QVariantMap &columns, quint32 spaceID = 0)
    {
        spaceID = spaceID ? spaceID : team;
        QVariantMap row {{"SpaceID", spaceID}, {"FileID", fileID(path, spaceID)}, {"VersionID", versionID},
            {"PublisherID", localDevice}, {"PublishTime", 1000.0}, {"ExpiryTime", 0.0},
            {"PublishName", QFileInfo(path).fileName()}};
        for (auto it = columns.constBegin(); it != columns.constEnd(); ++it)
            row.insert(it.key(), it.value());
        return CDBFixture::insertRow(QStringLiteral("tbl_publishedversion"), row) != 0;
    }

    static QByteArray locallyEncrypted(const QByteArray &plain)
    {
        QByteArray encrypted;
        CLocalCrypter crypter(CKernel::sRegServer()->getRegUserName());
        if (!crypter.encrypt(&CTask::isApplicationRunning, plain, encrypted))
            return QByteArray();
        return encrypted;
    }

    void lockByOther(quint32 spaceID, const QByteArray &fileGlobalID) const
    {
        CSoftLock lock;
        lock.setID(CSoftLocks::softLockID(CSoftLock::FileLock, fileGlobalID));
        lock.setType(CSoftLock::FileLock);
        lock.setFileGlobalID(fileGlobalID);
        lock.setUserName(QStringLiteral("bob"));
        lock.setDeviceID(9);
        lock.setTimeStamp(QDateTime(QDate(2030, 1, 1), QTime(0, 0), Qt::UTC));
        lock.setOwn(false);
        lock.setSynced(true);
        bool added = false;
        QMap<QString, CSoftLock> locks;
        locks.insert(lock.getID(), lock);
        space(spaceID)->getSoftLocks()->updateLocks(locks, added);
    }

private:
    quint32 addSpace(const CSpaceFixture::SpaceOptions &options)
    {
        const QSharedPointer<CSpace> made = scenario->spaces().addSpace(options);
        if (!made)
            return 0;
        made->setEnabled(true);
        return made->getSpaceID();
    }

    static bool failed(QString *error, const QString &reason)
    {
        if (error)
            *error = reason;
        return false;
    }
};
