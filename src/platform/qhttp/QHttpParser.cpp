/*
 * Runs http-parser over the bytes of a connection and turns its callbacks into at most one event
 * per call. feed() passes a slice to http_parser_execute(); the static callbacks find their object
 * through the parser's data pointer, gather the head and body pieces, and pause the parser at the
 * end of the head and of the message. feed() then lifts the pause, applies the size limits and
 * sets the state. A finished request holds the parser until nextRequest() resets it; a failed one
 * holds it for good.
 */
#include "platform/qhttp/QHttpParser.h"

#include <http_parser.h>

namespace qhttp {
namespace server {

// onHeadersComplete() casts http-parser's method number straight to THttpMethod, so a differing
// enumerator would report the wrong method.
static_assert(int(THttpMethod::Delete) == HTTP_DELETE && int(THttpMethod::Get) == HTTP_GET
                  && int(THttpMethod::Post) == HTTP_POST && int(THttpMethod::Put) == HTTP_PUT
                  && int(THttpMethod::Options) == HTTP_OPTIONS
                  && int(THttpMethod::Propfind) == HTTP_PROPFIND
                  && int(THttpMethod::Report) == HTTP_REPORT
                  && int(THttpMethod::Patch) == HTTP_PATCH,
              "THttpMethod follows http-parser's numbering");

namespace {

QHttpParser *qhttpParserOf(http_parser *parser)
{
    return static_cast<QHttpParser *>(parser->data);
}

} // namespace

const http_parser_settings &QHttpParser::settings()
{
    static const http_parser_settings settings = [] {
        http_parser_settings s;
        http_parser_settings_init(&s);
        s.on_message_begin = &QHttpParser::onMessageBegin;
        s.on_url = &QHttpParser::onUrl;
        s.on_header_field = &QHttpParser::onHeaderField;
        s.on_header_value = &QHttpParser::onHeaderValue;
        s.on_headers_complete = &QHttpParser::onHeadersComplete;
        s.on_body = &QHttpParser::onBody;
        s.on_message_complete = &QHttpParser::onMessageComplete;
        return s;
    }();
    return settings;
}

QHttpParser::QHttpParser(int maxHeaderBytes)
    : m_MaxHeaderBytes(maxHeaderBytes)
    , m_Parser(new http_parser)
{
    reset();
}

// Defined here because unique_ptr needs the complete http_parser type to delete it, and the header
// only forward-declares it.
QHttpParser::~QHttpParser() = default;

void QHttpParser::reset()
{
    http_parser_init(m_Parser.get(), HTTP_REQUEST);
    m_Parser->data = this;
    m_State = State::Idle;
    m_Head = Head();
    m_HeaderBytes = 0;
    m_BodyReceived = 0;
    m_ErrorStatus = 0;
    m_Field.clear();
    m_Value.clear();
    m_LastWasValue = false;
}

// Refuses before the message is complete, so the rest of a body is never taken for a new request
// line.
bool QHttpParser::nextRequest()
{
    if (m_State != State::Done || m_Head.upgrade)
        return false;
    reset();
    return true;
}

void QHttpParser::fail(int status)
{
    m_State = State::Failed;
    m_ErrorStatus = status;
}

int QHttpParser::feed(const char *data, int length, qint64 bodyLimit, QByteArrayList *bodyPieces,
                      Event *event)
{
    *event = Event::NeedMore;
    if (m_State == State::Done || m_State == State::Failed) {
        if (m_State == State::Failed)
            *event = Event::Error;
        return 0;
    }
    if (length <= 0)
        return 0;

    // Take no more of a header block than one byte past the limit, so that
    // the verdict on its size does not depend on how the input was split.
    int slice = length;
    const bool inHead = m_State == State::Idle || m_State == State::Headers;
    // At least 1, since a head past the limit has already failed. With a limit of 65536 and 65530
    // bytes counted, at most 7 are passed; if all 7 belong to the head, the count reaches 65537
    // and the request gets 431.
    if (inHead)
        slice = qMin(length, m_MaxHeaderBytes - m_HeaderBytes + 1);
    if (inHead && m_State == State::Idle)
        m_State = State::Headers;

    QByteArrayList pieces;
    m_Pieces = &pieces;
    m_HeadersDone = false;
    m_MessageDone = false;
    static_assert(sizeof(size_t) >= sizeof(int), "lengths fit");
    const int taken = int(http_parser_execute(m_Parser.get(), &settings(), data,
                                              size_t(slice)));
    m_Pieces = nullptr;
    const http_errno error = HTTP_PARSER_ERRNO(m_Parser.get());
    // A callback set the pause to end this call; left on, the next http_parser_execute() would
    // take nothing.
    if (error == HPE_PAUSED)
        http_parser_pause(m_Parser.get(), 0);

    if (inHead) {
        // Paused at the end of the header block, http-parser leaves its last
        // byte (the line feed) for the next call; it belongs to the block.
        m_HeaderBytes += taken + (m_HeadersDone ? 1 : 0);
        if (m_HeaderBytes > m_MaxHeaderBytes) {
            fail(431);
            *event = Event::Error;
            return taken;
        }
    }
    // Body bytes up to the limit are handed out, also those before a
    // malformed part (as if they had come in an earlier call); one byte
    // more refuses the request.
    for (const QByteArray &piece : qAsConst(pieces)) {
        // With a limit of 10, 8 bytes received and a piece of 5, the first 2 are handed out and
        // the request fails with 413.
        if (bodyLimit >= 0 && m_BodyReceived + piece.size() > bodyLimit) {
            const int allowed = int(bodyLimit - m_BodyReceived);
            if (allowed > 0) {
                bodyPieces->append(piece.left(allowed));
                m_BodyReceived += allowed;
            }
            fail(413);
            *event = Event::Error;
            return taken;
        }
        bodyPieces->append(piece);
        m_BodyReceived += piece.size();
    }
    if (error != HPE_OK && error != HPE_PAUSED) {
        // http-parser has a header limit of its own besides m_MaxHeaderBytes; exceeding either
        // gives 431.
        fail(error == HPE_HEADER_OVERFLOW ? 431 : 400);
        *event = Event::Error;
        return taken;
    }

    // Only one flag can be set, as each callback pauses the parser. A request without a body
    // passes through State::Body too: the line feed left over from its head, fed again, brings
    // MessageComplete.
    if (m_HeadersDone) {
        m_State = State::Body;
        *event = Event::HeadersComplete;
    } else if (m_MessageDone) {
        m_State = State::Done;
        *event = Event::MessageComplete;
    }
    return taken;
}

void QHttpParser::commitHeader()
{
    if (!m_Field.isEmpty())
        m_Head.headers.insert(m_Field.toLower(), m_Value.trimmed());
    m_Field.clear();
    m_Value.clear();
    m_LastWasValue = false;
}

int QHttpParser::onMessageBegin(http_parser *parser)
{
    Q_UNUSED(parser)
    return 0;
}

int QHttpParser::onUrl(http_parser *parser, const char *at, size_t length)
{
    qhttpParserOf(parser)->m_Head.target.append(at, int(length));
    return 0;
}

// A name after a value starts a new header, so the pair before it is stored first. A name split
// into "Hos" and "t" comes in two calls with no value between them and is joined.
int QHttpParser::onHeaderField(http_parser *parser, const char *at, size_t length)
{
    QHttpParser *self = qhttpParserOf(parser);
    if (self->m_LastWasValue)
        self->commitHeader();
    self->m_Field.append(at, int(length));
    return 0;
}

int QHttpParser::onHeaderValue(http_parser *parser, const char *at, size_t length)
{
    QHttpParser *self = qhttpParserOf(parser);
    self->m_Value.append(at, int(length));
    self->m_LastWasValue = true;
    return 0;
}

int QHttpParser::onHeadersComplete(http_parser *parser)
{
    QHttpParser *self = qhttpParserOf(parser);
    // No further name follows the last header, so its pair is stored here.
    self->commitHeader();
    Head &head = self->m_Head;
    head.method = THttpMethod(parser->method);
    head.methodName = http_method_str(http_method(parser->method));
    head.httpMajor = parser->http_major;
    head.httpMinor = parser->http_minor;
    head.keepAlive = http_should_keep_alive(parser) != 0;
    head.hasContentLength = (parser->flags & F_CONTENTLENGTH) != 0;
    head.contentLength = head.hasContentLength ? parser->content_length : 0;
    head.chunked = (parser->flags & F_CHUNKED) != 0;
    head.expectContinue = (head.httpMajor > 1 || (head.httpMajor == 1 && head.httpMinor >= 1))
        && head.headers.value("expect").toLower() == "100-continue";
    head.upgrade = parser->upgrade != 0;
    self->m_HeadersDone = true;
    // Stop here: the handlers see the head before any of the body.
    http_parser_pause(parser, 1);
    // Zero lets http-parser go on to the body; returning 1 would tell it that there is none.
    return 0;
}

int QHttpParser::onBody(http_parser *parser, const char *at, size_t length)
{
    QHttpParser *self = qhttpParserOf(parser);
    // Copied, because the bytes lie in the caller's input buffer and the pieces are handed on
    // after parsing.
    if (self->m_Pieces && length > 0)
        self->m_Pieces->append(QByteArray(at, int(length)));
    return 0;
}

int QHttpParser::onMessageComplete(http_parser *parser)
{
    QHttpParser *self = qhttpParserOf(parser);
    // The flag is final only now for a CONNECT or upgrade request.
    self->m_Head.upgrade = self->m_Head.upgrade || parser->upgrade != 0;
    self->m_MessageDone = true;
    // Stop here: a pipelined request waits until this one is answered.
    http_parser_pause(parser, 1);
    return 0;
}

} // namespace server
} // namespace qhttp
