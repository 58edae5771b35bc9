// HTTP requests from any client that reaches the local API: the request
// parser of the server kit fed the same bytes whole and in random splits.
// No crash, no endless loop, the header and body limits hold, and both
// feedings give the same requests, bodies and verdicts.
//
// Input: byte 0 seeds the split, byte 1 picks the body limit, byte 2 the
// header limit; the rest is the stream of one connection.

#include <cstddef>
#include <cstdint>

#include <QStringList>

#include "FuzzSupport.h"
#include "platform/qhttp/QHttpParser.h"

using qhttp::server::QHttpParser;

namespace {

QString fuzzHttpRequestHead(const QHttpParser::Head &head)
{
    QStringList headers;
    for (auto it = head.headers.constBegin(); it != head.headers.constEnd(); ++it)
        headers.append(QString::fromLatin1(it.key().toHex() + '=' + it.value().toHex()));
    headers.sort();
    return QStringLiteral("H %1 %2 %3.%4 ka%5 cl%6:%7 ch%8 ex%9 up%10 [%11]")
        .arg(QString::fromLatin1(head.methodName), QString::fromLatin1(head.target.toHex()))
        .arg(head.httpMajor)
        .arg(head.httpMinor)
        .arg(head.keepAlive)
        .arg(head.hasContentLength)
        .arg(head.contentLength)
        .arg(head.chunked)
        .arg(head.expectContinue)
        .arg(head.upgrade)
        .arg(headers.join(QLatin1Char(',')));
}

// Parses the whole stream, each call given at most the next split length
// (0: everything left), and describes what came out.
QStringList fuzzHttpRequestRun(const QByteArray &stream, const QList<int> &splits,
                               qint64 bodyLimit, int headerLimit)
{
    QStringList record;
    QHttpParser parser(headerLimit);
    QByteArray body;
    int at = 0;
    int next = 0;
    int calls = 0;
    const int maxCalls = 4 * stream.size() + 64;
    while (at < stream.size()) {
        kmFuzzCheck(++calls <= maxCalls, "the parser makes progress");
        int length = stream.size() - at;
        if (!splits.isEmpty())
            length = qMin(length, splits.at(next++ % splits.size()));
        QByteArrayList pieces;
        QHttpParser::Event event = QHttpParser::Event::NeedMore;
        const int taken = parser.feed(stream.constData() + at, length, bodyLimit, &pieces, &event);
        kmFuzzCheck(taken >= 0 && taken <= length, "feed takes at most what it is given");
        at += taken;
        for (const QByteArray &piece : qAsConst(pieces))
            body += piece;
        kmFuzzCheck(bodyLimit < 0 || body.size() <= bodyLimit, "no body byte beyond the limit");
        kmFuzzCheck(body.size() == parser.bodyReceived(), "the body count is the bytes handed out");
        if (event == QHttpParser::Event::HeadersComplete) {
            kmFuzzCheck(parser.headerBytes() <= headerLimit, "no header block beyond the limit");
            record.append(fuzzHttpRequestHead(parser.head()));
        } else if (event == QHttpParser::Event::MessageComplete) {
            record.append(QStringLiteral("B ") + QString::fromLatin1(body.toHex()));
            body.clear();
            if (!parser.nextRequest())
                return record;
        } else if (event == QHttpParser::Event::Error) {
            const int status = parser.errorStatus();
            kmFuzzCheck(status == 400 || status == 413 || status == 431, "a known refusal",
                        QString::number(status));
            kmFuzzCheck(status != 413 || bodyLimit >= 0, "413 only under a limit");
            record.append(QStringLiteral("E %1 ").arg(status) + QString::fromLatin1(body.toHex()));
            return record;
        } else {
            kmFuzzCheck(taken == length, "without an event all input is taken");
        }
    }
    record.append(QStringLiteral("P ") + QString::fromLatin1(body.toHex()));
    return record;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kmFuzzInitialize();
    if (size < 3 || size > 256 * 1024)
        return 0;
    const quint8 seed = data[0];
    static const qint64 limits[] = {-1, 0, 1, 5, 64, 1000};
    const qint64 bodyLimit = limits[data[1] % 6];
    const int headerLimit = 32 + data[2] * 8;
    const QByteArray stream(reinterpret_cast<const char *>(data) + 3, int(size) - 3);

    const QStringList whole = fuzzHttpRequestRun(stream, QList<int>(), bodyLimit, headerLimit);
    QList<int> splits;
    quint32 state = seed * 2654435761u + 1;
    for (int i = 0; i < 64; ++i) {
        state = state * 1103515245u + 12345u;
        splits.append(1 + int((state >> 16) % (seed % 4 == 0 ? 3 : 97)));
    }
    const QStringList pieces = fuzzHttpRequestRun(stream, splits, bodyLimit, headerLimit);
    kmFuzzCheck(whole == pieces, "whole and split input parse the same",
                whole.join(QLatin1Char('\n')) + QStringLiteral("\n---\n")
                    + pieces.join(QLatin1Char('\n')));
    return 0;
}
