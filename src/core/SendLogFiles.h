#pragma once

// CSendLogFiles: one support request. It gathers facts about the agent
// (version, system, language, device, user, Spaces) and the contact data
// the user typed, writes them as "info.txt" into the log folder, zips the
// whole log folder (and further files) into "logsForSend", and posts the
// fields and the zip file as a multipart form to the log-upload address of
// the registration data. Without attached logs only the fields go.
//
//   initialize --> reset --> set contact fields
//     prepareLogs: S_Preparing --> [file line: info.txt --> zip --> sync
//                  --> the zip read whole into the form] --> S_Prepared
//     sendLogs:    S_Sending --> upload --> S_Sent | S_Aborted
//   finalize (onAbort, onFinished, destructor): a zip under way is told to
//   stop, the zip file is deleted
//
// The JSON function sendSupportRequest makes one object per request, drives
// it from stateChanged and deletes it at its first end state (S_Sent,
// S_Aborted, S_Finished). The object lives on the main thread. Everything
// whose cost grows with the log folder's size (writing, zipping and syncing
// the archive, reading it back) runs in the file line (core/FileWork.h);
// the object hears the end there on the main thread, only while it lives,
// and an object gone by then leaves no archive behind (the step removes
// it). The form is built there too, with the fields as they were when
// prepareLogs was called. The upload runs asynchronously in the protocol
// object, whose signals arrive on the main thread. A zip under way stops
// (leaving no archive) when the object is finalized, abortZipper is called
// or the application stops.
//
// Locking: m_Mutex guards only the fields, the file name, the attachments
// and the attach flag, and is held only while those are read or written:
// never across prepareLogs or sendLogs, and never while stateChanged is
// emitted, so a receiver may read the fields (contactName() ...) at once.
// The fields may be set and read from any thread; everything else belongs
// to the object's thread.

#include <atomic>
#include <memory>

#include <QList>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>

#include "kernel/Kernel.h"
#include "misc/Path.h"
#include "transfer/HTTPImpl.h"
#include "transfer/MultipartFormData.h"

class CHttpProtocol;

class CSendLogFiles : public QObject, public CKernel
{
    Q_OBJECT
    Q_DISABLE_COPY(CSendLogFiles)
    Q_PROPERTY(QString contactName READ contactName WRITE setContactName)
    Q_PROPERTY(QString contactEmail READ contactEmail WRITE setContactEmail)
    Q_PROPERTY(QString contactTel READ contactTel WRITE setContactTel)
    Q_PROPERTY(QString description READ description WRITE setDescription)
    Q_PROPERTY(bool attachLogFiles READ attachLogFiles WRITE setAttachLogFiles)
    Q_PROPERTY(State state READ state)
    Q_PROPERTY(QString errorMessage READ errorMessage)

public:
    enum State {
        S_Initialized = 0,
        S_Preparing = 1,
        S_Prepared = 2,
        S_Sending = 3,
        S_Sent = 4,
        S_Aborted = 5,
        S_Finished = 6,
    };
    Q_ENUM(State)

    // In this order the lines of "info.txt" and the form fields are written.
    enum Field {
        F_Version = 0,
        F_OS,
        F_Usb,
        F_Language,
        F_DeviceName,
        F_UserName,
        F_RegistrationEmail,
        F_SpaceUrls,
        F_ContactPerson,
        F_ContactEmail,
        F_ContactTel,
        F_Description,
    };
    Q_ENUM(Field)

    explicit CSendLogFiles(QObject *parent = nullptr);
    ~CSendLogFiles() override;

    // Makes the upload protocol (anew); always true.
    bool initialize();
    // Refills the fields from the agent; an empty list gathers the Spaces
    // of the space manager. The contact fields stay empty until set again.
    void reset(const QStringList &spaceUrls);

    void setContactName(const QString &value) { setField(F_ContactPerson, value); }
    void setContactEmail(const QString &value) { setField(F_ContactEmail, value); }
    void setContactTel(const QString &value) { setField(F_ContactTel, value); }
    void setDescription(const QString &value) { setField(F_Description, value); }
    QString contactName() const { return getField(F_ContactPerson); }
    QString contactEmail() const { return getField(F_ContactEmail); }
    QString contactTel() const { return getField(F_ContactTel); }
    QString description() const { return getField(F_Description); }

    void setAttachLogFiles(bool attach);
    bool attachLogFiles() const;
    // Further files zipped after the log folder; missing ones are skipped.
    void setAttachments(const QList<CPath> &attachments);

    // Starts writing "info.txt" and zipping the log folder and the
    // attachments in the file line (S_Preparing); S_Prepared or S_Aborted
    // follow on the main thread. True at once, without a state change, when
    // no logs are attached; false when a preparation is under way already.
    bool prepareLogs();
    // Starts the upload of the fields (and the prepared zip file when
    // attached: without one the request ends as S_Aborted).
    bool sendLogs();
    // Stops a running zip job; the state becomes S_Aborted.
    void abortZipper();

    State state() const { return m_State; }
    QString errorMessage() const { return m_ErrorMessage; }
    // The zip file's name in the folder for logs to send.
    QString getFileName() const;
    // The outcome of the last upload request.
    CHTTPImpl::CStatus getLastStatus() const;

    // The label of a field in "info.txt" and its form field name; empty for
    // a field without one.
    static QString fieldToInfoTxt(Field field);
    static QString fieldToFormField(Field field);

    // "<id>: \"<url without password>\"" for every Space of the manager.
    static QStringList gatherSpaceUrls();

    // Objects alive now, for tests that check nothing is left behind.
    static int liveCountForTesting() { return s_LiveCount.load(); }
    // Runs in the file line right before the zip of each preparation; null
    // (the default) for none. Tests hold the step there.
    static void setPrepareHookForTesting(void (*hook)());

public slots:
    void onInitialize();
    void onPrepareLogs();
    void onUpload();
    void onAbort();
    void onFinished();
    void onRequestFinished(bool error);

signals:
    void stateChanged(int s);
    void zipProgress(quint32 total, quint32 actual, qint64 bytes, QString fileName);
    void uploadProgress(qint64 bytesSent, qint64 bytesTotal);

private:
    struct Job;
    struct Prepared;
    // The file line's step of prepareLogs, on that thread.
    static void prepareInFileLine(const Job &job, Prepared &result);
    // Back on the main thread.
    void finishPreparing(const Prepared &result);
    void setField(Field field, const QString &value);
    QString getField(Field field) const;
    void initializeFileName();
    // Stores the message always; a new state is stored and signalled.
    void setState(State state, const QString &message);
    // Stops the upload and a zip under way, drops this object's
    // connections, deletes the zip file and empties the attachments.
    void finalize();
    CPath zipFilePath() const;

    static std::atomic<int> s_LiveCount;

    // Guarded by m_Mutex:
    mutable QMutex m_Mutex;
    QString m_FileName;
    QList<CPath> m_Attachments;
    QMap<Field, QString> m_Fields;
    bool m_AttachLogFiles = true;
    // Main thread only:
    // The preparation under way or done last (its stop flag is shared with
    // the file line); null before the first and after finalize.
    std::shared_ptr<Job> m_Job;
    // The form with the prepared archive, fields included; empty until then.
    CMultipartFormData m_PreparedForm;
    CHttpProtocol *m_Protocol = nullptr;
    State m_State = S_Initialized;
    QString m_ErrorMessage;
};
