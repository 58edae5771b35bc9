#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>

#include "misc/Path.h"

class CTask;

// A place where a task found the disk not as the database expected; it
// forces a scan of the Space. A plain value.
// PENDING(core): text form and the Space's handling of rescan errors; only the fields exist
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

    bool isNull() const
    {
        return path.isEmpty() && eventMD5.isEmpty() && task == nullptr && error == None;
    }
    bool operator==(const CRescanErrorInfo &other) const
    {
        return path == other.path && eventMD5 == other.eventMD5 && error == other.error
            && task == other.task;
    }

    CPath path;
    // The hash of the event being applied; may be empty.
    QByteArray eventMD5;
    Error error = None;
    // The task that met the error; not owned.
    CTask *task = nullptr;
};

// The rescan errors of a Space, newest first, at most one per path and task.
// Guarded by the Space's lock.
// PENDING(core): adding and removing errors; only the list and its reset exist
class CRescanErrorList : public QList<CRescanErrorInfo>
{
public:
    void reset() { clear(); }
};
