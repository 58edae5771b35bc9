/*
 * Builds and compares whole file trees of a Space. The reading half turns either the database rows
 * or the folder on disk into the same map from Space-relative path to node, filling only the
 * requested fields, so that two trees can be compared directly and printed line by line. The
 * writing half creates an entry on disk first, because the row needs the inode, then its file row,
 * then its version rows, and last points the file row at the newest version. Missing parents are
 * made by recursion, and the IDs are kept by path for later lookups.
 */
#include "SpaceTree.h"

#include <sys/stat.h>
#include <utime.h>

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include "db/DBQuery.h"
#include "support/DBFixture.h"

namespace {

constexpr quint32 kSpaceTreeMask = 0x7077;

// User bits passed in are dropped and rebuilt from the owner bits: 0x6044 and 0x6744 both become
// 0x6044 | 0x600 = 0x6644.
quint32 spaceTreeStoredPermissions(quint32 p)
{
    // The row keeps the user bits equal to the owner bits.
    return (p & kSpaceTreeMask) | ((p >> 4) & 0x700);
}

// Uses lstat, so a symbolic link would give its own inode and not its target's. 0 means the lookup
// failed; addRow() then falls back to a number of its own.
quint64 spaceTreeInode(const QString &path)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    return static_cast<quint64>(st.st_ino);
}

// Space-relative path of a database Path ("/a/") and Name ("x").
QString spaceTreeJoin(const QString &dbPath, const QString &name)
{
    QString path = dbPath;
    if (!path.endsWith(QLatin1Char('/')))
        path += QLatin1Char('/');
    return path + name;
}

} // namespace

// ---- CSpaceTree --------------------------------------------------------------

CSpaceTree CSpaceTree::fromDatabase(quint32 spaceID, Fields fields, bool inFSOnly)
{
    CSpaceTree tree;
    tree.m_Fields = fields;
    // Visible (4), not Trashed (2).
    CDBQuery query = CDBQuery::mkPrepared(QStringLiteral(
        "SELECT f.Path AS Path, f.Name AS Name, f.Flags AS Flags, f.Permissions AS Permissions, "
        "f.FSID AS FSID, f.CurrentVersionIDInFS AS InFS, v.Size AS Size, "
        "v.Fingerprint AS Fingerprint, v.CreateTime AS VersionCreateTime "
        "FROM tbl_file f LEFT JOIN tbl_version v ON v.ID = f.CurrentVersionIDInFS "
        "WHERE f.SpaceID = ? AND (f.Flags & 4) != 0 AND (f.Flags & 2) = 0"));
    query.bindValue(0, QVariant(spaceID));
    // A failed query returns an empty tree, which looks the same as a Space without matching rows.
    if (!query.execute())
        return tree;
    while (query.next()) {
        const QString name = query.value(QStringLiteral("Name")).toString();
        const QString dbPath = query.value(QStringLiteral("Path")).toString();
        // The Space's own root row.
        if (name.isEmpty() || name == QLatin1String("/"))
            continue;
        if (inFSOnly && query.value(QStringLiteral("InFS")).toUInt() == 0)
            continue;
        Node node;
        node.isDir = (query.value(QStringLiteral("Flags")).toUInt() & 1) != 0;
        // The kind must be checked before the version's columns are used: a folder on disk has 1
        // in CurrentVersionIDInFS, so the join can attach an unrelated version whose ID is 1. A
        // file without a joined version gets size 0 and an empty md5.
        if (!node.isDir && fields.testFlag(Content)) {
            node.size = query.value(QStringLiteral("Size")).toLongLong();
            node.md5 = query.value(QStringLiteral("Fingerprint")).toByteArray().toHex();
        }
        if (fields.testFlag(Permissions))
            node.permissions = query.value(QStringLiteral("Permissions")).toUInt() & kSpaceTreeMask;
        if (fields.testFlag(FSID))
            node.fsID = query.value(QStringLiteral("FSID")).toULongLong();
        // Milliseconds are cut to whole seconds, as in fromDisk(): 1893456000000 becomes
        // 1893456000.
        if (!node.isDir && fields.testFlag(ModifyTime))
            node.modifySecs = qint64(query.value(QStringLiteral("VersionCreateTime")).toDouble() / 1000);
        tree.m_Nodes.insert(spaceTreeJoin(dbPath, name), node);
    }
    return tree;
}

CSpaceTree CSpaceTree::fromDisk(const CPath &root, Fields fields)
{
    CSpaceTree tree;
    tree.m_Fields = fields;
    const QString base = root.absolutePathAndName(false, false);
    // Hidden and System are needed so that dot files and special entries show up as differences
    // too. System also lists broken links, which the symbolic link test below drops.
    QDirIterator it(base, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString full = it.next();
        const QFileInfo info = it.fileInfo();
        if (info.isSymLink())
            continue;
        Node node;
        node.isDir = info.isDir();
        if (!node.isDir && fields.testFlag(Content)) {
            QFile file(full);
            node.size = info.size();
            // A file that cannot be opened keeps its size but has an empty md5, so it does not
            // match a node that carries a fingerprint.
            if (file.open(QIODevice::ReadOnly))
                node.md5 = QCryptographicHash::hash(file.readAll(), QCryptographicHash::Md5).toHex();
        }
        if (fields.testFlag(Permissions))
            node.permissions = quint32(info.permissions()) & kSpaceTreeMask;
        if (fields.testFlag(FSID))
            node.fsID = spaceTreeInode(full);
        if (!node.isDir && fields.testFlag(ModifyTime))
            node.modifySecs = info.lastModified().toMSecsSinceEpoch() / 1000;
        // The leading slash gives the same key form as fromDatabase(): below "/tmp/s", the file
        // "/tmp/s/a/x" becomes "/a/x".
        tree.m_Nodes.insert(QLatin1Char('/') + QDir(base).relativeFilePath(full), node);
    }
    return tree;
}

QString CSpaceTree::toText() const
{
    QStringList lines;
    // QMap iterates in key order, so equal trees print their lines in the same order and a failure
    // can be compared by eye.
    for (auto it = m_Nodes.constBegin(); it != m_Nodes.constEnd(); ++it) {
        const Node &n = it.value();
        QString line = (n.isDir ? QStringLiteral("D ") : QStringLiteral("F ")) + it.key();
        if (!n.isDir && m_Fields.testFlag(Content))
            line += QStringLiteral(" size=%1 md5=%2").arg(n.size).arg(QString::fromLatin1(n.md5));
        if (m_Fields.testFlag(Permissions))
            line += QStringLiteral(" perm=0x%1").arg(n.permissions, 4, 16, QLatin1Char('0'));
        if (m_Fields.testFlag(FSID))
            line += QStringLiteral(" fsid=%1").arg(n.fsID);
        if (!n.isDir && m_Fields.testFlag(ModifyTime))
            line += QStringLiteral(" mtime=%1").arg(n.modifySecs);
        lines << line;
    }
    return lines.isEmpty() ? QStringLiteral("(empty)") : lines.join(QLatin1Char('\n'));
}

char *toString(const CSpaceTree &tree)
{
    // QTest frees the returned text with delete[], which is why it is copied with qstrdup. The
    // leading newline puts the first entry on a line of its own.
    return qstrdup(("\n" + tree.toText()).toUtf8().constData());
}

// ---- CSpaceTreeBuilder -------------------------------------------------------

CSpaceTreeBuilder::CSpaceTreeBuilder(CDBFixture &db, quint32 spaceID, const CPath &root)
    : m_Db(db)
    , m_SpaceID(spaceID)
    , m_Root(root)
{
}

QDateTime CSpaceTreeBuilder::defaultModified()
{
    return QDateTime(QDate(2030, 1, 1), QTime(0, 0), Qt::UTC);
}

CPath CSpaceTreeBuilder::diskPath(const QString &path) const
{
    if (m_Root.isEmpty())
        return CPath();
    CPath full = m_Root;
    full.append(CPath(path));
    return full;
}

quint32 CSpaceTreeBuilder::versionID(const QString &path) const
{
    const QList<quint32> ids = m_VersionIDs.value(path);
    return ids.isEmpty() ? 0 : ids.last();
}

quint32 CSpaceTreeBuilder::folder(const QString &path, const Options &options)
{
    // A known path returns its ID at once, which lets ensureParents() ask for the same folder
    // repeatedly. The options of such a repeated call have no effect.
    if (m_FileIDs.contains(path))
        return m_FileIDs.value(path);
    // ensureParents() returns 0 both for a top-level entry and for a failure. The slash count
    // tells them apart: "/a" has one slash and needs no parent, "/a/b" has two, so 0 means its
    // parent could not be made.
    if (ensureParents(path) == 0 && path.count(QLatin1Char('/')) > 1)
        return 0;
    return addRow(path, true, QByteArray(), options);
}

quint32 CSpaceTreeBuilder::file(const QString &path, const QByteArray &content, const Options &options)
{
    // Unlike folder(), there is no lookup of the path first, so each call goes on to write a row.
    if (ensureParents(path) == 0 && path.count(QLatin1Char('/')) > 1)
        return 0;
    return addRow(path, false, content, options);
}

// Recurses through folder() with default options: "/a/b/x.txt" asks for "/a/b", which asks for
// "/a", where the slash at position 0 ends the chain.
quint32 CSpaceTreeBuilder::ensureParents(const QString &path)
{
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash <= 0)
        return 0;
    return folder(path.left(slash));
}

quint32 CSpaceTreeBuilder::addRow(
    const QString &path, bool isDir, const QByteArray &content, const Options &o)
{
    // "/a/x.txt" splits into Path "/a/" and Name "x.txt", the form that spaceTreeJoin() puts
    // together again.
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    const QString dbPath = path.left(slash + 1);
    const QString name = path.mid(slash + 1);
    const QDateTime modified = o.modified.isValid() ? o.modified : defaultModified();
    // Cut to whole seconds because utime() below sets the disk time in seconds; row and disk would
    // otherwise differ by the milliseconds.
    const double modifiedMs = double(modified.toMSecsSinceEpoch() / 1000 * 1000);
    const bool trashed = (o.extraFlags & 0x2) != 0;
    const bool writeToDisk = o.inFS && !trashed && !m_Root.isEmpty();
    quint32 permissions = o.permissions;
    if (permissions == 0)
        permissions = isDir ? 0x7755 : 0x6644;
    permissions = spaceTreeStoredPermissions(permissions);

    qint64 fsID = o.fsID;
    if (writeToDisk) {
        const QString local = diskPath(path).absolutePathAndName(false, false);
        if (isDir) {
            if (!QDir().mkpath(local))
                return 0;
        } else {
            QDir().mkpath(QFileInfo(local).path());
            QFile out(local);
            if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(content) != content.size())
                return 0;
            out.close();
        }
        // Permissions come after the content, since a mode without write access could keep the
        // file from being opened for writing.
        QFile::setPermissions(local, QFileDevice::Permissions(int(permissions)));
        // The time is set once the file is closed, as a later write would change it again. Folders
        // are left out: adding a child changes their time, and trees compare times of files only.
        if (!isDir) {
            struct utimbuf times;
            times.actime = times.modtime = time_t(modified.toSecsSinceEpoch());
            ::utime(QFile::encodeName(local).constData(), &times);
        }
        if (fsID == 0)
            fsID = qint64(spaceTreeInode(local));
    }
    // The serial keeps made-up FSIDs, global IDs and resource IDs apart within one builder;
    // another builder starts from 1 again.
    ++m_Serial;
    if (fsID == 0)
        fsID = 900000 + m_Serial;

    // 5 is Visible (4) plus Directory (1), the bits that fromDatabase() tests.
    QVariantMap columns{{"Flags", (isDir ? 5u : 4u) | o.extraFlags}, {"Permissions", permissions},
        {"FSID", fsID}, {"CreateTime", modifiedMs}};
    if (!isDir) {
        columns.insert("GlobalID", QByteArray("tree-file-") + QByteArray::number(m_Serial));
        columns.insert("VersionNo", qMax(o.versions, 0));
    } else if (o.inFS) {
        columns.insert("CurrentVersionIDInFS", 1u);
    }
    if (trashed) {
        columns.insert("TrashTime", modifiedMs);
        columns.insert("TrasherID", 1u);
    }
    // The caller's columns go in last, so they replace any default set above.
    for (auto it = o.fileColumns.constBegin(); it != o.fileColumns.constEnd(); ++it)
        columns.insert(it.key(), it.value());
    const quint32 id = m_Db.addFile(m_SpaceID, dbPath, name, columns);
    if (id == 0)
        return 0;
    m_FileIDs.insert(path, id);

    if (!isDir) {
        QList<quint32> versions;
        // With content "hello" and two versions, version 1 is "hello-v1" and version 2 is "hello".
        // Sizes and fingerprints thus differ, and only the last version matches the file on disk.
        for (int i = 1; i <= o.versions; ++i) {
            // Earlier versions hold content of their own.
            const QByteArray bytes = i == o.versions ? content : content + "-v" + QByteArray::number(i);
            QVariantMap v{{"Size", bytes.size()},
                {"Fingerprint", QCryptographicHash::hash(bytes, QCryptographicHash::Md5)},
                {"CreateTime", modifiedMs},
                {"ResourceID", QByteArray("tree-res-") + QByteArray::number(m_Serial) + "-"
                        + QByteArray::number(i)}};
            for (auto it = o.versionColumns.constBegin(); it != o.versionColumns.constEnd(); ++it)
                v.insert(it.key(), it.value());
            const quint32 versionID = m_Db.addVersion(m_SpaceID, id, quint32(i), v);
            if (versionID == 0)
                return 0;
            versions << versionID;
        }
        m_VersionIDs.insert(path, versions);
        // The version IDs exist only after the file row, so the row is completed by an update.
        // With versions = 0 there is nothing to point at and the update is skipped.
        if (!versions.isEmpty()) {
            QVariantMap update{{"CurrentVersionID", versions.last()}};
            // A CurrentVersionIDInFS given by the caller stays as written, so a test can set a
            // state of its own, such as 0 for a file not on disk.
            if (o.inFS && !o.fileColumns.contains("CurrentVersionIDInFS"))
                update.insert("CurrentVersionIDInFS", versions.last());
            QStringList sets;
            for (auto it = update.constBegin(); it != update.constEnd(); ++it)
                sets << it.key() + QStringLiteral(" = ?");
            CDBQuery query = CDBQuery::mkPrepared(
                QStringLiteral("UPDATE tbl_file SET %1 WHERE ID = ?").arg(sets.join(QStringLiteral(", "))));
            // Both loops walk the same map in key order, so each value meets its own placeholder;
            // the row ID takes the position after the last one.
            int position = 0;
            for (auto it = update.constBegin(); it != update.constEnd(); ++it)
                query.bindValue(position++, it.value());
            query.bindValue(position, QVariant(id));
            if (!query.execute())
                return 0;
        }
    }
    return id;
}
