#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QFlags>
#include <QHash>
#include <QList>
#include <QMap>
#include <QString>
#include <QVariantMap>

#include "misc/Path.h"

class CDBFixture;

// A Space's tree as a value: its entries by Space-relative path ("/a/b.txt"),
// read back from the database or from the disk, so that a test compares
// whole trees and a failure prints both (QTest::toString).
//
//     CSpaceTree wanted = CSpaceTree::fromDisk(space->getSpaceRoot());
//     QCOMPARE(CSpaceTree::fromDatabase(space->getSpaceID()), wanted);
//
// Only the fields asked for are read, compared and printed.
class CSpaceTree
{
public:
    enum Field {
        Type = 0x0,        // always: folder or file
        Content = 0x1,     // files: size and MD5 of the current content
        Permissions = 0x2, // masked with 0x7077 (the user bits are never compared)
        FSID = 0x4,        // the inode number
        ModifyTime = 0x8,  // files: whole seconds
    };
    Q_DECLARE_FLAGS(Fields, Field)

    struct Node
    {
        bool isDir = false;
        qint64 size = 0;
        QByteArray md5;
        quint32 permissions = 0;
        quint64 fsID = 0;
        qint64 modifySecs = 0;

        bool operator==(const Node &o) const
        {
            return isDir == o.isDir && size == o.size && md5 == o.md5
                && permissions == o.permissions && fsID == o.fsID && modifySecs == o.modifySecs;
        }
        bool operator!=(const Node &o) const { return !(*this == o); }
    };

    CSpaceTree() = default;

    // The visible entries that are not trashed (and, with inFSOnly, that are
    // on disk: CurrentVersionIDInFS not 0), content from the version the
    // disk holds (CurrentVersionIDInFS). The Space's root entry is left out.
    static CSpaceTree fromDatabase(quint32 spaceID, Fields fields = Content, bool inFSOnly = true);
    // Every entry below root; symbolic links are neither followed nor listed.
    static CSpaceTree fromDisk(const CPath &root, Fields fields = Content);

    void insert(const QString &path, const Node &node) { m_Nodes.insert(path, node); }
    bool contains(const QString &path) const { return m_Nodes.contains(path); }
    Node node(const QString &path) const { return m_Nodes.value(path); }
    QStringList paths() const { return m_Nodes.keys(); }
    int size() const { return m_Nodes.size(); }

    bool operator==(const CSpaceTree &o) const { return m_Nodes == o.m_Nodes; }
    bool operator!=(const CSpaceTree &o) const { return !(*this == o); }

    // One line per entry, sorted: "D /a" or "F /a/x size=3 md5=..." with the
    // fields that were read.
    QString toText() const;

private:
    QMap<QString, Node> m_Nodes;
    Fields m_Fields = Content;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(CSpaceTree::Fields)

// For QCOMPARE (found by argument-dependent lookup).
char *toString(const CSpaceTree &tree);

// How CSpaceTreeBuilder writes one entry.
struct CSpaceTreeOptions
{
    // Added to Visible (and Directory for a folder): Trashed, Virtual ...
    quint32 extraFlags = 0;
    // QFile permissions as the row stores them (0x7077 masked, the user
    // bits equal to the owner bits); 0: the default of the kind
    // (0x7755 for folders, 0x6644 for files). Set on disk as well.
    quint32 permissions = 0;
    // 0: the inode on disk, or a number of the builder's own when the
    // entry is not written to disk.
    qint64 fsID = 0;
    // Files: the number of versions; the last one is current.
    int versions = 1;
    // The entry is on disk: written there (when the builder has a root)
    // and CurrentVersionIDInFS set (the current version; 1 for a folder).
    bool inFS = true;
    // Files: the modification time on disk and the create time of the
    // versions and the row; null: 2030-01-01 00:00:00 UTC.
    QDateTime modified;
    // Further columns, written as given.
    QVariantMap fileColumns;
    QVariantMap versionColumns;
};

// Writes folder, file and version rows of one Space, and when a root is
// given the same tree on disk below it. Parents are made as plain folders
// when missing. Returns row IDs (0 on failure) and keeps them by path.
//
//     CSpaceTreeBuilder tree(f.db(), space->getSpaceID(), space->getSpaceRoot());
//     tree.folder("/a");
//     CSpaceTreeBuilder::Options two;
//     two.versions = 2;
//     tree.file("/a/x.txt", "hello", two);
//     const quint32 id = tree.fileID("/a/x.txt");
class CSpaceTreeBuilder
{
public:
    using Options = CSpaceTreeOptions;

    CSpaceTreeBuilder(CDBFixture &db, quint32 spaceID, const CPath &root = CPath());

    quint32 folder(const QString &path, const Options &options = Options());
    quint32 file(const QString &path, const QByteArray &content, const Options &options = Options());

    quint32 fileID(const QString &path) const { return m_FileIDs.value(path); }
    // The file's current version, and all its versions oldest first.
    quint32 versionID(const QString &path) const;
    QList<quint32> versionIDs(const QString &path) const { return m_VersionIDs.value(path); }
    // The local path of an entry (empty without a root).
    CPath diskPath(const QString &path) const;

    static QDateTime defaultModified();

private:
    quint32 ensureParents(const QString &path);
    quint32 addRow(const QString &path, bool isDir, const QByteArray &content, const Options &o);

    CDBFixture &m_Db;
    const quint32 m_SpaceID;
    const CPath m_Root;
    QHash<QString, quint32> m_FileIDs;
    QHash<QString, QList<quint32>> m_VersionIDs;
    int m_Serial = 0;
};
