#pragma once

#include <QNetworkReply>
#include <QString>

// The HTTP engine with one network access manager per thread.

// PENDING(transfer): HTTP engine; only the release of the manager pool, which holds none yet, and the outcome value of a request
class CHTTPImpl
{
public:
    // The outcome of one request: the network error, the HTTP status (0 when
    // there was none), the request method and the error text. A plain value.
    // PENDING(transfer): the SSL errors and the phrase of the outcome
    class CStatus
    {
    public:
        CStatus() = default;
        CStatus(QNetworkReply::NetworkError error, int httpStatusCode, const QString &method = QString(),
            const QString &text = QString())
            : m_Error(error)
            , m_HttpStatusCode(httpStatusCode)
            , m_Method(method)
            , m_ErrorText(text)
        {
        }

        QNetworkReply::NetworkError error() const { return m_Error; }
        int getHttpStatusCode() const { return m_HttpStatusCode; }
        QString getMethod() const { return m_Method; }
        QString errorString() const { return m_ErrorText; }

    private:
        QNetworkReply::NetworkError m_Error = QNetworkReply::NoError;
        int m_HttpStatusCode = 0;
        QString m_Method;
        QString m_ErrorText;
    };

    // Releases every network access manager of the pool (stop sequence).
    static void releaseNAMPool();
};
