#pragma once

// CXmlStreamWriter: the stream writer of XML producers (encrypted XML
// documents, key-repository parcels, Space and server exports), with two
// helpers on top of QXmlStreamWriter.

#include <QXmlStreamWriter>

class QXmlStreamReader;

class CXmlStreamWriter : public QXmlStreamWriter
{
public:
    CXmlStreamWriter();
    explicit CXmlStreamWriter(QString *text);
    virtual ~CXmlStreamWriter();

    using QXmlStreamWriter::writeCharacters;
    using QXmlStreamWriter::writeTextElement;
    // As QXmlStreamWriter's, so that the text reads back as written: a text
    // of white space only (which the DOM reader drops as formatting) goes
    // into a CDATA section, a carriage return (which a reader turns into a
    // line feed) into a character reference. A character XML cannot hold
    // (most control characters, a lone surrogate, U+FFFE, U+FFFF), or a
    // carriage return in a text of white space only, is left out and sets
    // hasRefusedText().
    void writeTextElement(const QString &qualifiedName, const QString &text);
    void writeCharacters(const QString &text);
    bool hasRefusedText() const { return m_RefusedText; }

    // A text element holding the value in decimal.
    void writeUIntElement(const QString &name, quint64 value);
    // Copies every token of the reader but the start and end of the document
    // (so no declaration); false when the reader stopped on an error.
    bool writeXMLDocument(QXmlStreamReader &reader);

private:
    void writeTextPieces(const QString &text);

    bool m_RefusedText = false;
};
