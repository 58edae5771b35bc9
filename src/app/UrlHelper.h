#pragma once

// Conversions between local paths, file URLs and display strings, for the
// local API and the file browser. Incoming URLs are re-emitted program-wide
// through the switchboard. Stateless; any thread for the conversions.

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

class CUrlHelper : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(CUrlHelper)

public:
    explicit CUrlHelper(QObject *parent = nullptr);
    ~CUrlHelper() override;

    // Opening URLs through the desktop is not offered on this platform.
    Q_INVOKABLE bool openUrl(const QUrl &url);
    Q_INVOKABLE QString toFullyEncodedString(const QUrl &url);
    // The local path of a file URL; empty (with an assertion) for any other URL.
    Q_INVOKABLE QString localFileUrlToString(const QUrl &url);
    // The absolute path in native form without a trailing separator.
    Q_INVOKABLE QString localFileUrlToGuiString(const QUrl &url);
    Q_INVOKABLE QStringList localFileUrlsToString(const QList<QUrl> &urls);
    Q_INVOKABLE QUrl localFileUrlFromString(const QString &str);
    Q_INVOKABLE QUrl getDocumentsFolder();

signals:
    void incomingUrlReceived(QUrl url);

public slots:
    void handleUrl(QUrl url);
};
