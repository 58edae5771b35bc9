#pragma once

// Opens a file of a Space with the desktop's default application, or shows an
// item in the desktop's file manager. The local API creates one CFileBrowser
// per request; it holds no state. On this platform a file URL is handed to a
// desktop launcher (xdg-open, else the desktop's own tool), started detached
// without a shell. The launcher and the desktop name are found once per
// process (the launcher again until one was found) and shared by all threads.

#include <QObject>
#include <QString>
#include <QStringList>

class CPath;
class QUrl;

class CFileBrowser : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(CFileBrowser)

public:
    explicit CFileBrowser(QObject *parent = nullptr);
    ~CFileBrowser() override;

    bool openFile(const CPath &pathAndName, bool readOnly);
    bool openFileWithApplication(const CPath &pathAndName, const QString &application,
                                 bool readOnly);
    bool open(const CPath &pathAndName, const QString &application, bool readOnly,
              bool useDefault);
    // Opens the folder of the item; folders open only through the URL
    // helper, so this is false on this platform.
    bool revealInFileSystem(const CPath &pathAndName);

    bool nativeOpen(const CPath &pathAndName, const QString &application, bool readOnly);
    bool nativeShow(const CPath &pathAndName);

    // The desktop environment's name in upper case ("KDE", "GNOME", "XFCE",
    // "UNKNOWN" ...), detected at the first call.
    static QByteArray detectDesktopEnvironment();

    // Forgets the launcher and the desktop name, so that the next use looks
    // them up again under the test's environment.
    static void resetForTesting();

public slots:
    void showInFileSystem(const QString &pathAndName);

private:
    void initialize();
    void finalize();
    static bool launch(const QString &program, const QStringList &arguments);

    friend bool openDocument(const QUrl &url);
};

// Hands the URL to the desktop launcher; false when none was found or it
// could not be started.
bool openDocument(const QUrl &url);
