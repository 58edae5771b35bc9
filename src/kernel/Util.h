#pragma once

// CUtil: small stateless text helpers. The separator cuts serve the ini-file
// reader, the command-line parser of the settings and the protocol parsers;
// fromBase64 fronts the Base64 decoder; removeDirChar trims request paths of
// the HTTP API; splitAt2 splits replies of the host protocol. Static only,
// callable from any thread.
//
// Separator cuts, with "=" on "key=value=x":
//   left "key"   right "value=x"   lastLeft "key=value"   lastRight "x"
// and on "key" (no separator): left and lastRight "key", right and lastLeft
// "": each gives what lies beyond the separator that is missing.

#include <QByteArray>
#include <QPair>
#include <QString>

class CUtil
{
public:
    CUtil() = default;

    // Before the first separator; the whole text when there is none.
    static QString left(
        QString text, QString separator, Qt::CaseSensitivity cs = Qt::CaseSensitive);
    // After the first separator; "" when there is none.
    static QString right(
        QString text, QString separator, Qt::CaseSensitivity cs = Qt::CaseSensitive);
    // Before the last separator; "" when there is none.
    static QString lastLeft(
        QString text, QString separator, Qt::CaseSensitivity cs = Qt::CaseSensitive);
    // After the last separator; the whole text when there is none.
    static QString lastRight(
        QString text, QString separator, Qt::CaseSensitivity cs = Qt::CaseSensitive);
    // Without one trailing suffix: "text.txt.txt" loses one ".txt".
    static QString removeTrailing(
        QString text, QString suffix, Qt::CaseSensitivity cs = Qt::CaseSensitive);

    // Drops everything behind the first occurrence of the Latin-1 marker,
    // so that bytes after a document's closing tag are ignored; a text
    // without the marker is left as it is.
    static void chopAfter(QString &text, const char *marker);

    // Null for the empty text. When the decoder delivers nothing, its error is
    // logged and the result is empty but not null.
    static QByteArray fromBase64(const QString &text);

    // Drops trailing "/" but never the last character: "a/b//" gives "a/b",
    // "/" stays.
    static void removeDirChar(QString &text);

    // (the first `position` items, the rest); for position <= 0 (null, all).
    template<class T>
    static QPair<T, T> splitAt2(const T &data, int position)
    {
        if (position <= 0)
            return qMakePair(T(), data);
        return qMakePair(data.left(position), data.mid(position));
    }
};
