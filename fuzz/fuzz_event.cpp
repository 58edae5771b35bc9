// Event decoder: a message body from the server or a database queue is read
// record by record as the log poller does. Whatever the input, reading ends in
// one of the outcomes, and every complete event hashes, prints, and stores a
// database form that loads back and stores to the same bytes.

#include <cstddef>
#include <cstdint>

#include <QDataStream>

#include "FuzzSupport.h"
#include "events/Event.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kmFuzzInitialize();
    if (size > 256 * 1024)
        return 0;
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    QDataStream stream(bytes);
    for (int record = 0; record < 10000; ++record) {
        CEvent event;
        event.load(stream);
        const CEventType::EventType type = event.getEventType();
        if (type == CEventType::ET_EndOfStream || type == CEventType::ET_Upgrade
            || type == CEventType::ET_Corrupted)
            break;
        if (type == CEventType::ET_Ignore)
            continue;
        kmFuzzCheck(event.isValid(), "a record is a known event or an outcome",
                    QString::number(int(type)));
        event.hashEvent();
        event.toString();
        QByteArray stored;
        bool storedOk = false;
        {
            QDataStream out(&stored, QIODevice::WriteOnly);
            storedOk = event.storeForDB(out);
        }
        if (!storedOk)
            continue;
        CEvent again;
        kmFuzzCheck(again.loadEvent(stored), "the stored database form loads",
                    QString::fromLatin1(stored.toHex(' ')));
        QByteArray restored;
        bool restoredOk = false;
        {
            QDataStream out(&restored, QIODevice::WriteOnly);
            restoredOk = again.storeForDB(out);
        }
        kmFuzzCheck(restoredOk && restored == stored, "store(load(store(x))) == store(x)",
                    QString::fromLatin1(stored.toHex(' ')) + QStringLiteral("\n----\n")
                        + QString::fromLatin1(restored.toHex(' ')));
    }
    return 0;
}
