#pragma once

// CFSInfo: what the agent knows about one path beyond Qt's file objects: its
// attributes, its file-system ID, the setting of its time stamps and the
// case-exact existence test. A base of CFile and CDir and a member of
// CFileInfo; plain object owned by its creator, one thread at a time.
//
// On Linux the attribute set is always empty (reading gives nothing, setting
// does nothing); the file-system ID is the inode number of the entry itself.

#include <QDateTime>
#include <QFlags>
#include <QMetaType>
#include <QtGlobal>

#include "fs/FSErrorInfo.h"

class CFSInfoPrivate;
class CPath;

class CFSInfo : public CFSErrorInfo
{
public:
    enum Attribute {
        Hidden = 0x1,
        ReadOnly = 0x2,
        System = 0x4,
    };
    Q_DECLARE_FLAGS(Attributes, Attribute)

    CFSInfo();
    explicit CFSInfo(const CPath &fileName);
    ~CFSInfo() override;

    void setFileName(const CPath &fileName);
    CPath getFileName() const;

    Attributes attributes() const;
    // True when every flag of `flags` is set (so no flags gives true).
    bool attribute(Attributes flags) const;
    bool setAttributes(Attributes flags);
    Attributes fromNativeAttributes(unsigned int native) const;

    // Inode of the entry (a final symbolic link is not followed); 0 when it
    // cannot be read. The device is not part of it.
    quint64 fsID() const;

    // Invalid values keep the time they stand for; `created` has no meaning
    // on Linux.
    bool setTimeStamps(
        const QDateTime &created, const QDateTime &lastModified, const QDateTime &lastRead);
    bool setCreated(const QDateTime &created);
    bool setLastModified(const QDateTime &lastModified);
    bool setLastRead(const QDateTime &lastRead);

    // Whether the entry exists under exactly this name, letter case
    // included, by the name under which the kernel opened it. `decided`
    // false means no answer (symbolic link on the way, not openable ...).
    bool existsCS(bool &decided) const;

private:
    Q_DISABLE_COPY(CFSInfo)

    CFSInfoPrivate *d;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(CFSInfo::Attributes)
// Stored in the file records' Attributes column through a QVariant.
Q_DECLARE_METATYPE(CFSInfo::Attributes)

// Takes attributes off a file for the length of a scope and puts them back.
// With a null CFSInfo or no flags it does nothing; on Linux the attribute set
// is always empty, so it never changes anything.
class CTemporaryAttributeRemover
{
public:
    // Works on `info`, which stays the caller's.
    CTemporaryAttributeRemover(CFSInfo *info, CFSInfo::Attributes flags);
    // Works on a CFSInfo of its own.
    CTemporaryAttributeRemover(const CPath &path, CFSInfo::Attributes flags);
    ~CTemporaryAttributeRemover();

    bool changed() const { return m_Changed; }

private:
    Q_DISABLE_COPY(CTemporaryAttributeRemover)

    void remove(CFSInfo::Attributes flags);

    CFSInfo *m_Info;
    bool m_Owned;
    CFSInfo::Attributes m_Saved;
    bool m_Changed = false;
};
