/*
 * Writes XML text so that a reader gets the same string back, and copies the tokens of another
 * reader. Both text calls go through writeTextPieces, which refuses the text, wraps it in CDATA or
 * splits it. A refusal only sets a flag that stays set, so a producer has to ask hasRefusedText()
 * when it is done.
 */
#include "cryptography/XmlStreamWriter.h"

#include <QStringList>
#include <QXmlStreamReader>

CXmlStreamWriter::CXmlStreamWriter() = default;

CXmlStreamWriter::CXmlStreamWriter(QString *text)
    : QXmlStreamWriter(text)
{
}

CXmlStreamWriter::~CXmlStreamWriter() = default;

namespace {

bool xmlStreamWriterOnlySpace(const QString &text)
{
    return !text.isEmpty() && text.trimmed().isEmpty();
}

// The characters of XML 1.0, with surrogates only in pairs.
bool xmlStreamWriterCanHold(const QString &text)
{
    for (int i = 0; i < text.size(); ++i) {
        const ushort u = text.at(i).unicode();
        if (u < 0x20 && u != '\t' && u != '\n' && u != '\r')
            return false;
        if (u == 0xFFFE || u == 0xFFFF)
            return false;
        // A high surrogate needs a low one right behind it; the pair is stepped over together, so
        // a low one met by itself is unpaired.
        if (QChar::isHighSurrogate(u)) {
            if (i + 1 >= text.size() || !text.at(i + 1).isLowSurrogate())
                return false;
            ++i;
        } else if (QChar::isLowSurrogate(u)) {
            return false;
        }
    }
    return true;
}

} // namespace

void CXmlStreamWriter::writeTextPieces(const QString &text)
{
    if (!xmlStreamWriterCanHold(text)) {
        m_RefusedText = true;
        return;
    }
    if (xmlStreamWriterOnlySpace(text)) {
        // CDATA cannot carry a character reference, so a carriage return could not be kept in it.
        if (text.contains(QLatin1Char('\r')))
            m_RefusedText = true;
        else
            writeCDATA(text);
        return;
    }
    // "a\rb" gives the pieces "a" and "b" with a reference to character 13 between them.
    const QStringList pieces = text.split(QLatin1Char('\r'));
    for (int i = 0; i < pieces.size(); ++i) {
        if (i > 0)
            writeEntityReference(QStringLiteral("#13"));
        // Names the base class, since this class's own writeCharacters would come back here
        // without end.
        QXmlStreamWriter::writeCharacters(pieces.at(i));
    }
}

void CXmlStreamWriter::writeTextElement(const QString &qualifiedName, const QString &text)
{
    writeStartElement(qualifiedName);
    writeTextPieces(text);
    writeEndElement();
}

void CXmlStreamWriter::writeCharacters(const QString &text)
{
    writeTextPieces(text);
}

void CXmlStreamWriter::writeUIntElement(const QString &name, quint64 value)
{
    writeTextElement(name, QString::number(value));
}

bool CXmlStreamWriter::writeXMLDocument(QXmlStreamReader &reader)
{
    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        if (reader.hasError())
            break;
        if (token == QXmlStreamReader::StartDocument || token == QXmlStreamReader::EndDocument)
            continue;
        writeCurrentToken(reader);
    }
    return !reader.hasError();
}
