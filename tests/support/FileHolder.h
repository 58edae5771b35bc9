#pragma once

#include <QProcess>
#include <QString>

// Another process keeping one file open for reading (the helper program
// "fileholder"), as an editor holds a document; it lets go when stopped or
// destroyed.
class CFileHolder
{
public:
    CFileHolder() = default;
    ~CFileHolder();
    CFileHolder(const CFileHolder &) = delete;
    CFileHolder &operator=(const CFileHolder &) = delete;

    // Waits until the file is open; false when the helper did not say so
    // within the deadline.
    bool start(const QString &path);
    // Closes the file and waits for the helper to end.
    bool stop();

private:
    QProcess m_Process;
};
