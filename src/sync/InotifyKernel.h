#pragma once

#include <QByteArray>

// The kernel calls of the inotify engine, behind one small interface so that
// tests can hand in a kernel of their own (a pipe to write raw event records
// to, watch descriptors they hand out, chosen failures). Failures answer -1
// and leave the error code in errno, as the system calls do. Used on the
// watcher thread only.
class IInotifyKernel
{
public:
    virtual ~IInotifyKernel() = default;
    // A new inotify instance (non-blocking, closed on exec), or -1.
    virtual int createInstance() = 0;
    // The watch descriptor of the folder (added or, when the folder is
    // watched already, the existing one), or -1.
    virtual int addWatch(int instance, const QByteArray &localPath, quint32 mask) = 0;
    virtual int removeWatch(int instance, int watchDescriptor) = 0;
    // The descriptor the event records are read from.
    virtual int readDescriptor(int instance) = 0;
    virtual void closeInstance(int instance) = 0;
};

// The system's inotify.
class CLinuxInotifyKernel : public IInotifyKernel
{
public:
    int createInstance() override;
    int addWatch(int instance, const QByteArray &localPath, quint32 mask) override;
    int removeWatch(int instance, int watchDescriptor) override;
    int readDescriptor(int instance) override { return instance; }
    void closeInstance(int instance) override;
};
