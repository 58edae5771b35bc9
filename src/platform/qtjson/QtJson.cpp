#include "platform/qtjson/QtJson.h"

#include <QDateTime>

#include <cctype>
#include <cmath>
#include <cstdlib>

#include <QLocale>
#include <QStringList>
#include <QTextCodec>
#include <QVariantHash>
#include <QVariantList>
#include <QVariantMap>

namespace {

// Nesting beyond this is refused: the reader recurses once per level.
constexpr int kQtJsonMaxDepth = 512;

// Reads one JSON document. Each read function starts at the first character of its construct and,
// on success, leaves m_Pos just behind the last one; after a failure the position and the output
// value mean nothing, unless the caller restores them.
class CQtJsonReader
{
public:
    explicit CQtJsonReader(const QByteArray &text)
        : m_Text(text)
    {
    }

    bool read(QVariant &value)
    {
        skipSpace();
        if (!readValue(value, 0))
            return false;
        skipSpace();
        // Anything but white space behind the value is an error, so "1 2" is refused.
        return m_Pos == m_Text.size();
    }

private:
    // The zero character stands for the end of the text. This is unambiguous because parse() cuts
    // its input at the first zero byte, and it lets the callers compare characters without
    // checking the bounds first.
    char peek() const { return m_Pos < m_Text.size() ? m_Text.at(m_Pos) : '\0'; }
    bool atEnd() const { return m_Pos >= m_Text.size(); }

    void skipSpace()
    {
        while (!atEnd()) {
            const char c = m_Text.at(m_Pos);
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
                break;
            ++m_Pos;
        }
    }

    // Only the word itself is compared. For "truex" this succeeds, and the leftover "x" then fails
    // in the caller, which expects a comma, a closing bracket or the end.
    bool literal(const char *word)
    {
        const int length = int(qstrlen(word));
        if (m_Text.mid(m_Pos, length) != word)
            return false;
        m_Pos += length;
        return true;
    }

    bool readValue(QVariant &value, int depth)
    {
        // The outermost value has depth 0, so 513 arrays nested in each other are still read (the
        // innermost at depth 512) and one more is refused.
        if (depth > kQtJsonMaxDepth)
            return false;
        switch (peek()) {
        case '{':
            return readObject(value, depth);
        case '[':
            return readArray(value, depth);
        case '"': {
            QString text;
            if (!readString(text))
                return false;
            value = text;
            return true;
        }
        case 't':
            value = true;
            return literal("true");
        case 'f':
            value = false;
            return literal("false");
        case 'n':
            value = QVariant();
            return literal("null");
        default:
            // Any other character lands here, including the end of the text and a stray bracket;
            // readNumber() refuses what starts with neither a minus sign nor a digit.
            return readNumber(value);
        }
    }

    bool readObject(QVariant &value, int depth)
    {
        ++m_Pos; // '{'
        QVariantMap map;
        skipSpace();
        if (peek() == '}') {
            ++m_Pos;
            value = map;
            return true;
        }
        for (;;) {
            skipSpace();
            QString key;
            // After a comma the loop comes back here and insists on a key, which is what refuses a
            // trailing comma as in {"a":1,}.
            if (peek() != '"' || !readString(key))
                return false;
            skipSpace();
            if (peek() != ':')
                return false;
            ++m_Pos;
            skipSpace();
            QVariant member;
            if (!readValue(member, depth + 1))
                return false;
            // A repeated key replaces the earlier value: {"a":1,"a":2} gives 2. The map also sorts
            // by key, so the order of the text is lost.
            map.insert(key, member);
            skipSpace();
            if (peek() == ',') {
                ++m_Pos;
                continue;
            }
            if (peek() != '}')
                return false;
            ++m_Pos;
            value = map;
            return true;
        }
    }

    bool readArray(QVariant &value, int depth)
    {
        ++m_Pos; // '['
        QVariantList list;
        skipSpace();
        if (peek() == ']') {
            ++m_Pos;
            value = list;
            return true;
        }
        for (;;) {
            skipSpace();
            QVariant element;
            // A closing bracket right after a comma is no value, so [1,] fails here.
            if (!readValue(element, depth + 1))
                return false;
            list.append(element);
            skipSpace();
            if (peek() == ',') {
                ++m_Pos;
                continue;
            }
            if (peek() != ']')
                return false;
            ++m_Pos;
            value = list;
            return true;
        }
    }

    bool readHex4(ushort &unit)
    {
        if (m_Pos + 4 > m_Text.size())
            return false;
        bool ok = false;
        unit = m_Text.mid(m_Pos, 4).toUShort(&ok, 16);
        // The conversion alone is too lenient: it also takes a sign or a "0x" prefix, such as
        // "+123" or "0x1F". Each of the four characters must therefore be a hex digit itself.
        for (int i = 0; i < 4; ++i) {
            if (!isxdigit(uchar(m_Text.at(m_Pos + i))))
                return false;
        }
        m_Pos += 4;
        return ok;
    }

    bool readString(QString &out)
    {
        ++m_Pos; // '"'
        QByteArray raw;
        QString text;
        // A byte-order mark at the start of a run is a character here (it
        // may follow an escape): decoded without the header rule of
        // QString::fromUtf8, which would drop it.
        const auto flush = [&]() {
            QTextCodec::ConverterState state(QTextCodec::IgnoreHeader);
            text += m_Utf8->toUnicode(raw.constData(), raw.size(), &state);
            raw.clear();
        };
        while (!atEnd()) {
            const char c = m_Text.at(m_Pos++);
            if (c == '"') {
                flush();
                out = text;
                return true;
            }
            // Control characters must be escaped. The cast matters where char is signed: the bytes
            // of non-ASCII characters would be negative there and fall under the limit.
            if (uchar(c) < 0x20)
                return false;
            if (c != '\\') {
                raw.append(c);
                continue;
            }
            if (atEnd())
                return false;
            const char e = m_Text.at(m_Pos++);
            switch (e) {
            case '"':
            case '\\':
            case '/':
                raw.append(e);
                break;
            case 'b':
                raw.append('\b');
                break;
            case 'f':
                raw.append('\f');
                break;
            case 'n':
                raw.append('\n');
                break;
            case 'r':
                raw.append('\r');
                break;
            case 't':
                raw.append('\t');
                break;
            case 'u': {
                ushort unit = 0;
                if (!readHex4(unit))
                    return false;
                flush();
                if (QChar::isHighSurrogate(unit) && m_Text.mid(m_Pos, 2) == "\\u") {
                    const int save = m_Pos;
                    m_Pos += 2;
                    ushort low = 0;
                    if (readHex4(low) && QChar::isLowSurrogate(low)) {
                        text += QChar(unit);
                        text += QChar(low);
                        break;
                    }
                    // The second escape is not the matching half. Going back lets the main loop
                    // read it again on its own, as a character or as an error, and the first unit
                    // is kept alone.
                    m_Pos = save;
                }
                text += QChar(unit);
                break;
            }
            default:
                return false;
            }
        }
        return false;
    }

    // Checks the number's syntax by hand, then picks the narrowest fitting type: qlonglong, then
    // qulonglong, then double. 9223372036854775808 is one too large for the first and becomes a
    // qulonglong; 18446744073709551616 exceeds both and becomes a double. A fraction or exponent
    // means double at once, so 1e2 is the double 100.
    bool readNumber(QVariant &value)
    {
        const int start = m_Pos;
        bool integral = true;
        if (peek() == '-')
            ++m_Pos;
        // A leading zero ends the integer part. Of "012" only the 0 is consumed, and the caller
        // fails on the "1" that follows.
        if (peek() == '0') {
            ++m_Pos;
        } else if (peek() >= '1' && peek() <= '9') {
            while (peek() >= '0' && peek() <= '9')
                ++m_Pos;
        } else {
            return false;
        }
        if (peek() == '.') {
            integral = false;
            ++m_Pos;
            if (!(peek() >= '0' && peek() <= '9'))
                return false;
            while (peek() >= '0' && peek() <= '9')
                ++m_Pos;
        }
        if (peek() == 'e' || peek() == 'E') {
            integral = false;
            ++m_Pos;
            if (peek() == '+' || peek() == '-')
                ++m_Pos;
            if (!(peek() >= '0' && peek() <= '9'))
                return false;
            while (peek() >= '0' && peek() <= '9')
                ++m_Pos;
        }
        const QByteArray text = m_Text.mid(start, m_Pos - start);
        if (integral) {
            bool ok = false;
            const qlonglong signedValue = text.toLongLong(&ok);
            if (ok) {
                value = signedValue;
                return true;
            }
            if (!text.startsWith('-')) {
                const qulonglong unsignedValue = text.toULongLong(&ok);
                if (ok) {
                    value = unsignedValue;
                    return true;
                }
            }
        }
        bool ok = false;
        // A number beyond a double's range is refused, never read as
        // infinity, which no writer can give back.
        const double d = QLocale::c().toDouble(QLatin1String(text), &ok);
        if (!ok || !std::isfinite(d))
            return false;
        value = d;
        return true;
    }

    const QByteArray m_Text;
    int m_Pos = 0;
    // Looked up once per reader, as every run of a string is decoded with it. Qt owns the codec.
    QTextCodec *const m_Utf8 = QTextCodec::codecForMib(106);
};

// Appends the text as a quoted JSON string. Only quotes, backslashes, control characters below
// 0x20 and unpaired surrogates are escaped; everything else goes out as UTF-8.
void qtJsonWriteString(const QString &text, QByteArray &out)
{
    out.append('"');
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        const ushort u = c.unicode();
        // A character beyond U+FFFF is a pair of units and becomes its UTF-8
        // bytes as a whole; a unit without its partner has no UTF-8 form and
        // is escaped, which the reader gives back as the same unit.
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            out.append(text.mid(i, 2).toUtf8());
            ++i;
            continue;
        }
        if (c.isSurrogate()) {
            out.append(QByteArray("\\u") + QByteArray::number(u, 16).rightJustified(4, '0'));
            continue;
        }
        switch (u) {
        case '"':
            out.append("\\\"");
            break;
        case '\\':
            out.append("\\\\");
            break;
        case '\b':
            out.append("\\b");
            break;
        case '\f':
            out.append("\\f");
            break;
        case '\n':
            out.append("\\n");
            break;
        case '\r':
            out.append("\\r");
            break;
        case '\t':
            out.append("\\t");
            break;
        default:
            // UTF-8 by hand: a string and a byte array per character made
            // the writer the largest cost of a small reply.
            if (u < 0x20) {
                out.append(QByteArray("\\u") + QByteArray::number(u, 16).rightJustified(4, '0'));
            } else if (u < 0x80) {
                out.append(char(u));
            } else if (u < 0x800) {
                // Two bytes carry 5 and 6 bits: U+00E9 becomes C3 A9.
                out.append(char(0xC0 | (u >> 6)));
                out.append(char(0x80 | (u & 0x3F)));
            } else {
                // Three bytes carry 4, 6 and 6 bits: U+20AC becomes E2 82 AC. Surrogates never get
                // here, as both cases above end with continue.
                out.append(char(0xE0 | (u >> 12)));
                out.append(char(0x80 | ((u >> 6) & 0x3F)));
                out.append(char(0x80 | (u & 0x3F)));
            }
        }
    }
    out.append('"');
}

// Appends the value to `out` and returns false for one that JSON cannot hold. By then part of the
// text may already be in `out`, so a caller must discard it on failure.
bool qtJsonWrite(const QVariant &data, QByteArray &out, int depth)
{
    if (depth > kQtJsonMaxDepth)
        return false;
    // Date-times as ISO 8601 with milliseconds: UTC with "Z", local time
    // without designator; a missing one as "".
    if (data.userType() == QMetaType::QDateTime) {
        const QDateTime time = data.toDateTime();
        qtJsonWriteString(time.isValid() ? time.toString(Qt::ISODateWithMs) : QString(), out);
        return true;
    }
    if (!data.isValid() || data.isNull()) {
        // A null string is still a string; other null values are null.
        if (data.userType() == QMetaType::QString) {
            out.append("\"\"");
            return true;
        }
        // Null maps, lists and hashes go on to the switch, where they come out as {} or [].
        if (data.userType() != QMetaType::QVariantMap && data.userType() != QMetaType::QVariantList
            && data.userType() != QMetaType::QVariantHash) {
            out.append("null");
            return true;
        }
    }
    switch (data.userType()) {
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash: {
        QVariantMap map;
        if (data.userType() == QMetaType::QVariantMap) {
            map = data.toMap();
        } else {
            const QVariantHash hash = data.toHash();
            // Copying a hash into a map sorts its keys, so equal hashes give the same text
            // whatever their internal order.
            for (auto it = hash.constBegin(); it != hash.constEnd(); ++it)
                map.insert(it.key(), it.value());
        }
        if (map.isEmpty()) {
            out.append("{}");
            return true;
        }
        // The spacing is part of the output: a map with the one key a and the list 1, 2 is written
        // as { "a" : [ 1, 2 ] }.
        out.append("{ ");
        bool first = true;
        for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
            if (!first)
                out.append(", ");
            first = false;
            qtJsonWriteString(it.key(), out);
            out.append(" : ");
            if (!qtJsonWrite(it.value(), out, depth + 1))
                return false;
        }
        out.append(" }");
        return true;
    }
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        const QVariantList list = data.toList();
        if (list.isEmpty()) {
            out.append("[]");
            return true;
        }
        out.append("[ ");
        for (int i = 0; i < list.size(); ++i) {
            if (i)
                out.append(", ");
            if (!qtJsonWrite(list.at(i), out, depth + 1))
                return false;
        }
        out.append(" ]");
        return true;
    }
    case QMetaType::QString:
        qtJsonWriteString(data.toString(), out);
        return true;
    case QMetaType::QByteArray:
        // The bytes are taken as UTF-8 text, not as binary data, and parse() gives them back as a
        // QString.
        qtJsonWriteString(QString::fromUtf8(data.toByteArray()), out);
        return true;
    case QMetaType::Bool:
        out.append(data.toBool() ? "true" : "false");
        return true;
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::SChar:
        out.append(QByteArray::number(data.toLongLong()));
        return true;
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UShort:
    case QMetaType::UChar:
        out.append(QByteArray::number(data.toULongLong()));
        return true;
    case QMetaType::Double:
    case QMetaType::Float: {
        const double d = data.toDouble();
        // JSON has no infinity or NaN; one such number makes the whole serialization fail.
        if (!std::isfinite(d))
            return false;
        // The shortest digits that read back as the same double. A whole number may lose its type:
        // 2.0 is written as 2, which parse() returns as a qlonglong.
        out.append(QByteArray::number(d, 'g', QLocale::FloatingPointShortest));
        return true;
    }
    default:
        // A type of the program's own with a registered text form (the
        // activity identifiers) is written as that text.
        if (data.userType() >= QMetaType::User
            && QMetaType::hasRegisteredConverterFunction(data.userType(), QMetaType::QString)) {
            qtJsonWriteString(data.toString(), out);
            return true;
        }
        return false;
    }
}

} // namespace

namespace QtJson {

QVariant parse(const QByteArray &utf8, bool &success)
{
    // The text ends at the first zero byte, if there is one; whatever follows is ignored rather
    // than refused.
    const int nul = utf8.indexOf('\0');
    CQtJsonReader reader(nul >= 0 ? utf8.left(nul) : utf8);
    QVariant value;
    success = reader.read(value);
    return success ? value : QVariant();
}

QVariant parse(const QString &json, bool &success)
{
    return parse(json.toUtf8(), success);
}

// Without the flag a failure looks the same as the valid text null: both give an invalid QVariant.
// Callers that must tell them apart need an overload with `success`.
QVariant parse(const QString &json)
{
    bool success = false;
    return parse(json, success);
}

QByteArray serialize(const QVariant &data, bool &success)
{
    QByteArray out;
    success = qtJsonWrite(data, out, 0);
    return success ? out : QByteArray();
}

// An empty result means failure here, since each value that can be written yields at least one
// character.
QByteArray serialize(const QVariant &data)
{
    bool success = false;
    return serialize(data, success);
}

} // namespace QtJson
