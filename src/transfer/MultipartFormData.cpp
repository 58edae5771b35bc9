/*
 * Builds the body as UTF-8 text parts, each behind a "--" boundary line; a field part ends with
 * CRLF, while a file part also closes the body.
 */
#include "transfer/MultipartFormData.h"

void CMultipartFormData::appendFormInput(const QString &name, const QString &value)
{
    // One arg call fills all markers in a single pass, so a "%2" inside a value stays as it is.
    append(QStringLiteral("--%1\r\nContent-Disposition: form-data; name=\"%2\"\r\n\r\n%3\r\n")
               .arg(QLatin1String(boundary()), name, value)
               .toUtf8());
}

void CMultipartFormData::appendUnescapedFormInput(const QString &name, const QString &value)
{
    appendFormInput(name, value.toHtmlEscaped());
}

void CMultipartFormData::appendFile(
    const QString &name, const QString &fileName, const QString &contentType, const QByteArray &data)
{
    append(QStringLiteral("--%1\r\nContent-Disposition: form-data; name=\"%2\"; filename=\"%3\"\r\nContent-Type: %4\r\n\r\n")
               .arg(QLatin1String(boundary()), name, fileName, contentType)
               .toUtf8());
    // Raw bytes, so binary content skips the UTF-8 conversion.
    append(data);
    append(QStringLiteral("\r\n--%1--").arg(QLatin1String(boundary())).toUtf8());
}

void CMultipartFormData::appendClosingDelimiter()
{
    append(QStringLiteral("--%1--").arg(QLatin1String(boundary())).toUtf8());
}
