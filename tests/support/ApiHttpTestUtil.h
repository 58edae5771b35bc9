#pragma once

// One request to the local HTTP API over loopback, for the tests of src/api:
// sends a request line, a Host header (127.0.0.1:<port> unless the extra
// headers bring their own) and the extra header lines, and reads the reply.

#include <QByteArray>

#include "support/RawHttpClient.h"

class QString;

namespace ApiHttpTestUtil {

// The process as the agent runs its API: settings file in `home`, daemon,
// application running.
void prepareAgent(const QString &home);

// `extraHeaders`: whole lines, each ended by "\r\n". False when no complete
// reply arrived.
bool request(quint16 port, const QByteArray &method, const QByteArray &target, const QByteArray &extraHeaders,
             CRawHttpReply *reply, const QByteArray &body = QByteArray());

inline bool get(quint16 port, const QByteArray &target, CRawHttpReply *reply,
                const QByteArray &extraHeaders = QByteArray())
{
    return request(port, "GET", target, extraHeaders, reply);
}

} // namespace ApiHttpTestUtil
