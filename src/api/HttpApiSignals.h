#pragma once

// CHttpApiSignals: signals through which the context-menu functions of the
// JSON API ask a desktop GUI to show something. The headless agent has no
// such GUI: nothing connects to them. Process-wide, main thread.

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QVariantList>

class CHttpApiSignals : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(CHttpApiSignals)

public:
    static CHttpApiSignals *instance();
    static bool exists();
    static bool isDestroyed();

signals:
    void createSpace(QString path, bool fromExistingFolder);
    void inviteMember(uint id);
    void showFileVersions(uint spaceID, bool isInactiveScreen, bool isInTrash, uint fileID,
                          QVariantList pathComponents);
    void publishRecentFileVersion(uint spaceID, bool isInactiveScreen, bool isInTrash, uint fileID,
                                  QVariantList pathComponents);
    void showFileVersionComment(uint spaceID, bool isInactiveScreen, bool isInTrash, uint fileID,
                                uint versionID, uint commentID, QVariantList pathComponents);
    void showFolderInboxInformation(uint spaceID, bool isInactiveScreen, uint fileID,
                                    QVariantList pathComponents);
    void showFileActivities(uint spaceID, QString spaceName, QDateTime spaceCreationTime, uint fileID,
                            QString path, QString name);
    void showActivities();
    void showInvitations();
    void showFileInfo(uint spaceID, bool isInactiveScreen, bool isInTrash, uint fileID,
                      QVariantList pathComponents);
    void showSpaceInfo(uint spaceID, bool isInactiveScreen, bool isInTrash);
    void showSpaceTrash(uint spaceID, bool isInactiveScreen);
    void showSpaceActivities(uint spaceID, QString spaceName, QDateTime spaceCreationTime);

protected:
    CHttpApiSignals() = default;
    ~CHttpApiSignals() override = default;
};

// The type kept in the process-wide holder; adds nothing.
class CHttpApiSignalsSingleton : public CHttpApiSignals
{
public:
    CHttpApiSignalsSingleton() = default;
    ~CHttpApiSignalsSingleton() override = default;
};
