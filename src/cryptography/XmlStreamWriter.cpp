#include "cryptography/XmlStreamWriter.h"

#include <QXmlStreamReader>

CXmlStreamWriter::CXmlStreamWriter() = default;

CXmlStreamWriter::CXmlStreamWriter(QString *text)
    : QXmlStreamWriter(text)
{
}

CXmlStreamWriter::~CXmlStreamWriter() = default;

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
