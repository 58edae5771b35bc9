#pragma once

// Makes the global IDs that tell objects apart across devices (Spaces, files,
// versions, events, comments, snapshots ...). An ID is 32 characters of a
// 32-symbol alphabet encoding 20 bytes, five big-endian 32-bit numbers:
//
//     random | device ID (low 32 bits) | time in µs (high) | (low) | counter
//
// so IDs of different devices, times or quick succession on one device
// differ. Any thread may create IDs at the same time: only the counter is
// shared, and it is taken atomically.
// Process-wide: instance() creates it on first use and is null after its
// destruction at exit.

#include <atomic>

#include <QByteArray>
#include <QString>

#include "kernel/Kernel.h"

class CGlobalIDGenerator : public CKernel
{
    Q_DISABLE_COPY(CGlobalIDGenerator)

public:
    static CGlobalIDGenerator *instance();
    static bool exists();
    static bool isDestroyed();

    virtual ~CGlobalIDGenerator();

    // 32 characters.
    QByteArray createGlobalID();

    static QByteArray toBytes(unsigned int value);
    // Eight alphabet characters for every five bytes, first byte most significant.
    static QString toBase32(const QByteArray &bits);

protected:
    CGlobalIDGenerator();

private:
    // The counter value for the next ID, then the counter moved on.
    quint32 nextCounter();

    std::atomic<quint32> m_Counter {0};
};

// The type kept in the process-wide holder; adds nothing.
class CGlobalIDGeneratorSingleton : public CGlobalIDGenerator
{
public:
    CGlobalIDGeneratorSingleton() = default;
    ~CGlobalIDGeneratorSingleton() override = default;
};
