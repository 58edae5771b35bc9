#pragma once

// Splits a recorded multipart/form-data body into its text fields and file
// parts, read on its own from the boundary in the request's Content-Type,
// for tests of what an upload sent. Header-only.
//
//   const CMultipartTestBody form = CMultipartTestBody::parse(request.header("Content-Type"), request.body);
//   QCOMPARE(form.fieldNames(), QStringList({"version", "sentByKMClient"}));
//   QCOMPARE(form.file("fileUpload_1").fileName, QString("palvorine-logs.zip"));

#include <QByteArray>
#include <QList>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

struct CMultipartTestPart
{
    QString name;
    // Set for a file part only.
    QString fileName;
    QByteArray contentType;
    QByteArray data;
    bool isFile = false;
};

struct CMultipartTestBody
{
    // Every part in the order sent.
    QList<CMultipartTestPart> parts;
    // The body ended with the closing delimiter ("--<boundary>--").
    bool closed = false;
    // The body could be split: a boundary, and every part with headers.
    bool valid = false;

    QStringList fieldNames() const
    {
        QStringList names;
        for (const CMultipartTestPart &part : parts) {
            if (!part.isFile)
                names << part.name;
        }
        return names;
    }
    bool hasField(const QString &name) const
    {
        return fieldNames().contains(name);
    }
    // The field's text; null when absent.
    QString field(const QString &name) const
    {
        for (const CMultipartTestPart &part : parts) {
            if (!part.isFile && part.name == name)
                return QString::fromUtf8(part.data.isNull() ? QByteArray("") : part.data);
        }
        return QString();
    }
    int fileCount() const
    {
        int count = 0;
        for (const CMultipartTestPart &part : parts)
            count += part.isFile ? 1 : 0;
        return count;
    }
    CMultipartTestPart file(const QString &name) const
    {
        for (const CMultipartTestPart &part : parts) {
            if (part.isFile && part.name == name)
                return part;
        }
        return CMultipartTestPart();
    }

    static CMultipartTestBody parse(const QByteArray &contentType, const QByteArray &body)
    {
        CMultipartTestBody result;
        const int at = contentType.indexOf("boundary=");
        if (!contentType.startsWith("multipart/form-data") || at < 0)
            return result;
        QByteArray boundary = contentType.mid(at + 9).trimmed();
        if (boundary.startsWith('"') && boundary.endsWith('"') && boundary.size() >= 2)
            boundary = boundary.mid(1, boundary.size() - 2);
        const QByteArray delimiter = "--" + boundary;
        if (!body.startsWith(delimiter))
            return result;
        int position = 0;
        while (true) {
            // At a delimiter: either the closing one, or a part follows.
            position += delimiter.size();
            if (body.mid(position, 2) == "--") {
                result.closed = position + 2 == body.size() || body.mid(position + 2) == "\r\n";
                break;
            }
            if (body.mid(position, 2) != "\r\n")
                return result;
            position += 2;
            const int headersEnd = body.indexOf("\r\n\r\n", position);
            if (headersEnd < 0)
                return result;
            const QByteArray headers = body.mid(position, headersEnd - position);
            const int dataStart = headersEnd + 4;
            const int next = body.indexOf("\r\n" + delimiter, dataStart);
            if (next < 0)
                return result;
            CMultipartTestPart part;
            part.data = body.mid(dataStart, next - dataStart);
            for (const QByteArray &line : headers.split('\n')) {
                const QByteArray trimmed = line.trimmed();
                if (trimmed.toLower().startsWith("content-type:"))
                    part.contentType = trimmed.mid(13).trimmed();
            }
            const QString text = QString::fromUtf8(headers);
            const QRegularExpressionMatch name = QRegularExpression(QStringLiteral("; name=\"([^\"]*)\"")).match(text);
            if (!name.hasMatch())
                return result;
            part.name = name.captured(1);
            const QRegularExpressionMatch file
                = QRegularExpression(QStringLiteral("; filename=\"([^\"]*)\"")).match(text);
            if (file.hasMatch()) {
                part.isFile = true;
                part.fileName = file.captured(1);
            }
            result.parts << part;
            position = next + 2;
        }
        result.valid = true;
        return result;
    }
};
