#pragma once

// CFileInfo: a QFileInfo joined with a CFSInfo on the same path: attributes,
// the file-system ID, the size of a file's plain content and existence tests
// that honour letter case even where the volume does not. Plain value owned
// by its creator, one thread at a time; copies get their own CFSInfo.

#include <QDir>
#include <QFileDevice>
#include <QFileInfo>
#include <QList>

#include "fs/FSInfo.h"

class CDir;
class CFile;
class CPath;
class QFile;

class CFileInfo : public QFileInfo
{
public:
    CFileInfo();
    explicit CFileInfo(const CPath &path, bool caching = true);
    // The text is parsed as a CPath first.
    explicit CFileInfo(const QString &path, bool caching = true);
    explicit CFileInfo(const QFile &file, bool caching = true);
    explicit CFileInfo(const CFile &file, bool caching = true);
    CFileInfo(const QDir &dir, const QString &name, bool caching = true);
    CFileInfo(const CDir &dir, const QString &name, bool caching = true);
    explicit CFileInfo(const QFileInfo &info);
    CFileInfo(const CFileInfo &other);
    virtual ~CFileInfo();

    CFileInfo &operator=(const CFileInfo &other);

    void setFile(const CPath &path);
    void setFile(const QFile &file);
    void setFile(const CFile &file);
    void setFile(const QDir &dir, const QString &name);
    void setFile(const CDir &dir, const QString &name);

    bool exists() const { return QFileInfo::exists(); }
    // Case-aware existence; the default filter counts every kind of entry.
    bool exists(Qt::CaseSensitivity cs) const;
    bool exists(Qt::CaseSensitivity cs, QDir::Filters filter) const;

    // The entries of the path's folder whose name equals the path's name,
    // compared case-sensitively when `filter` holds QDir::CaseSensitive.
    // `decided` false: the listings could not give an answer.
    static QList<CFileInfo> getInfosByName(const CPath &path, QDir::Filters filter, bool &decided);

    CFSInfo::Attributes attributes() const;
    bool attribute(CFSInfo::Attributes flags) const;
    quint64 fsID() const;
    // The absolute target of a symbolic link; the empty path for anything else.
    CPath symLinkTarget() const;
    bool permission(QFileDevice::Permissions flags) const { return QFileInfo::permission(flags); }
    QFileDevice::Permissions permissions(int mask) const;
    // Size of the plain content: the decrypted size of a file stored in the
    // encrypted local format, else the file's size.
    qint64 size() const;

    const CFSInfo &fsInfo() const { return m_FSInfo; }

    static QList<QFileInfo> toQFileInfoList(const QList<CFileInfo> &infos);
    static QList<CFileInfo> fromQFileInfoList(const QList<QFileInfo> &infos);

private:
    void followAbsolutePath();

    CFSInfo m_FSInfo;
};

QList<CPath> pathListFromFileInfoList(const QList<CFileInfo> &infos);
