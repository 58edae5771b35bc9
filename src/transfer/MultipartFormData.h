#pragma once

#include <QByteArray>
#include <QString>

// The body of a "multipart/form-data" POST (the support form with its log
// archive), byte for byte as sent. The boundary is fixed, so nothing scans
// the content; the engine sends the matching "Content-Type" header. Fields
// first, then one file part, which closes the body.
class CMultipartFormData : public QByteArray
{
public:
    // 27 hyphens and a fixed tail.
    static const char *boundary() { return "---------------------------7da292a20dc"; }

    void appendFormInput(const QString &name, const QString &value);
    // The value HTML-escaped first (<, >, & and ").
    void appendUnescapedFormInput(const QString &name, const QString &value);
    // The file part and the closing delimiter; nothing may follow it.
    void appendFile(const QString &name, const QString &fileName, const QString &contentType, const QByteArray &data);
    // The closing delimiter of a form without a file part: without it the
    // body is not a complete multipart body.
    void appendClosingDelimiter();
};
