#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include "misc/Path.h"

class CTask;

// A place where a task found the disk not as the database expected (a file
// where it wanted a folder, a folder that should be gone ...); the Space
// keeps it until the task clears it, and a new one forces a scan. A plain
// value.
class CRescanErrorInfo
{
    Q_GADGET

public:
    enum Error {
        None = 0,
        NotADirectory = 1,
        NotAFile = 2,
        FileExists = 3,
        FileDoesNotExist = 4,
        DirectoryExists = 5,
        DirectoryDoesNotExist = 6,
        NotIdenticDir = 7,
        NotIdenticFile = 8,
    };
    Q_ENUM(Error)

    CRescanErrorInfo() = default;
    CRescanErrorInfo(const CPath &path, const QByteArray &eventMD5, Error error, CTask *task)
        : path(path)
        , eventMD5(eventMD5)
        , error(error)
        , task(task)
    {
    }
    CRescanErrorInfo(const CRescanErrorInfo &other) = default;
    CRescanErrorInfo &operator=(const CRescanErrorInfo &other) = default;

    bool isNull() const
    {
        return path.isEmpty() && eventMD5.isEmpty() && task == nullptr && error == None;
    }
    bool operator==(const CRescanErrorInfo &other) const
    {
        return path == other.path && eventMD5 == other.eventMD5 && error == other.error
            && task == other.task;
    }
    bool operator!=(const CRescanErrorInfo &other) const { return !(*this == other); }

    // P: "/abs/path" E: FileExists T: CSynchronizerTask-3 EMD5: "0A1B..."
    QString toString() const;

    CPath path;
    // The hash of the event being applied; may be empty.
    QByteArray eventMD5;
    Error error = None;
    // The task that met the error; not owned.
    CTask *task = nullptr;
};

// The rescan errors of a Space, newest first, at most one per path and task.
// Guarded by the Space's lock. Each change is traced with the entry's text.
class CRescanErrorList : public QList<CRescanErrorInfo>
{
public:
    // Overwrites the entry of the same path and task in place, else puts
    // the error in front. A null error is refused (asserted).
    void set(const CRescanErrorInfo &error);
    // Whether an entry has the path / belongs to the task / belongs to the
    // task and carries the event hash. An empty path or hash or a null task
    // is asserted and gives false.
    bool contains(const CPath &path) const;
    bool contains(const CTask *task) const;
    bool contains(const CTask *task, const QByteArray &eventMD5) const;
    // Remove every entry of the task (with the hash / with the path). A null
    // task or an empty hash or path is asserted and removes nothing.
    void unset(const CTask *task);
    void unset(const CTask *task, const QByteArray &eventMD5);
    void unset(const CTask *task, const QString &pathAndName);
    void reset() { clear(); }
};
