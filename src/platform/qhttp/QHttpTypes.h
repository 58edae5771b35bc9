#pragma once

// Types shared by the parts of the HTTP server kit.

#include <functional>

#include <QByteArray>
#include <QHash>

namespace qhttp {

// Header names in lower case, one value per name.
using THeaderHash = QHash<QByteArray, QByteArray>;

// Request methods, numbered as http-parser numbers them.
enum class THttpMethod {
    Unknown = -1,
    Delete = 0,
    Get = 1,
    Head = 2,
    Post = 3,
    Put = 4,
    Connect = 5,
    Options = 6,
    Trace = 7,
    Copy = 8,
    Lock = 9,
    Mkcol = 10,
    Move = 11,
    Propfind = 12,
    Proppatch = 13,
    Search = 14,
    Unlock = 15,
    Report = 20,
    Patch = 28,
};

namespace server {

class QHttpRequest;
class QHttpResponse;

// Called for every request once its headers are parsed.
using TServerHandler = std::function<void(QHttpRequest *, QHttpResponse *)>;

} // namespace server
} // namespace qhttp
