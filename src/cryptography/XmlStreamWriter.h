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

    // A text element holding the value in decimal.
    void writeUIntElement(const QString &name, quint64 value);
    // Copies every token of the reader but the start and end of the document
    // (so no declaration); false when the reader stopped on an error.
    bool writeXMLDocument(QXmlStreamReader &reader);
};
