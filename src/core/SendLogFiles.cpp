/*
 * Zips the log folder and uploads it with a support form, moving through states that receivers
 * follow by stateChanged. prepareLogs copies the fields and attachments into a Job, the step in
 * the file line fills a Prepared from it, and finishPreparing stores the built form on the main
 * thread for sendLogs. While the step runs, the main thread changes nothing of the Job but its
 * atomic stop flag, so the step takes no lock of this object. initialize has to come before
 * sendLogs, and with attached logs S_Prepared has to be reached first.
 */
#include "core/SendLogFiles.h"

#include <QCoreApplication>
#include <QFile>
#include <QPointer>
#include <QSharedPointer>
#include <QUrl>

#include "IniFile/VersionNumber.h"
#include "RegServerCom/RegServer.h"
#include "core/FileWork.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/Task.h"
#include "cryptography/Zipper.h"
#include "db/TransferUrl.h"
#include "fs/Dir.h"
#include "fs/File.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"
#include "misc/Clock.h"
#include "system/Translations.h"
#include "transfer/HttpProtocol.h"

namespace {

// The rule above and below the facts of "info.txt".
const int kSendLogFilesRuleWidth = 37;
// Labels are padded to this width; longer ones are written whole.
const int kSendLogFilesLabelWidth = 28;

// The fixed context "CSendLogFiles" lets this free function find the same translations as the
// class's own tr().
QString sendLogFilesTr(const char *text, const char *disambiguation = nullptr)
{
    return QCoreApplication::translate("CSendLogFiles", text, disambiguation);
}

QString sendLogFilesProgramName()
{
    return QString::fromWCharArray(kmLabel(KmLabelExecutableName));
}

// Set only by tests; see CSendLogFiles::setPrepareHookForTesting().
std::atomic<void (*)()> g_SendLogFilesPrepareHook {nullptr};

} // namespace

// One preparation, shared by the object and its step in the file line.
struct CSendLogFiles::Job
{
    // Set on the main thread (finalize, abortZipper), read by the step.
    std::atomic<bool> stop {false};
    // Set before the step is queued, only read after:
    QMap<Field, QString> fields;
    QList<CPath> attachments;
    CPath logFolder;
    CPath sendFolder;
    // The path as of this preparation: m_FileName changes with the next one, while this archive
    // must still be found and removed.
    CPath zipPath;
    // The line's continue test: false once the line or the application stops.
    KmFileProceed proceed;
    // Dereferenced only on the main thread.
    QPointer<CSendLogFiles> owner;
    // The file line that runs the step: it outlives the step (the stop waits
    // for the step first) and, an object of our own that lives on the main
    // thread, receives the progress posted from the step.
    QObject *line = nullptr;
};

// What the step hands back to the main thread.
struct CSendLogFiles::Prepared
{
    std::shared_ptr<Job> job;
    // The zipper's first error code; -1: none.
    qint64 zipError = -1;
    // True while a finished archive lies at zipPath; with read false it leads to the message about
    // reading, not preparing.
    bool zipped = false;
    bool read = false;
    CMultipartFormData form;
};

std::atomic<int> CSendLogFiles::s_LiveCount {0};

CSendLogFiles::CSendLogFiles(QObject *parent)
    : QObject(parent)
{
    s_LiveCount.fetch_add(1);
    initializeFileName();
}

CSendLogFiles::~CSendLogFiles()
{
    // Sets the stop flag of a step still in the file line; the step goes on with its own shared
    // Job and needs nothing of this object.
    finalize();
    delete m_Protocol;
    m_Protocol = nullptr;
    s_LiveCount.fetch_sub(1);
}

void CSendLogFiles::setPrepareHookForTesting(void (*hook)())
{
    g_SendLogFilesPrepareHook.store(hook);
}

bool CSendLogFiles::initialize()
{
    delete m_Protocol;
    m_Protocol = new CHttpProtocol(nullptr);
    bool connect_result = connect(m_Protocol, SIGNAL(requestFinished(bool)), this, SLOT(onRequestFinished(bool)));
    KM_ASSERT(connect_result);
    connect_result = connect(m_Protocol, SIGNAL(uploadProgress(qint64, qint64)), this,
        SIGNAL(uploadProgress(qint64, qint64)));
    KM_ASSERT(connect_result);

    setState(S_Initialized, QString());
    return true;
}

void CSendLogFiles::onInitialize()
{
    initialize();
}

QStringList CSendLogFiles::gatherSpaceUrls()
{
    QStringList urls;
    CSpaceManager *manager = CKernel::sSpaceManager();
    if (!manager)
        return urls;
    CSpaceIterator iterator = manager->getSpaceIterator(QList<quint32>());
    QSharedPointer<CSpace> space;
    while (KM_NEXT_SPACE(iterator, space, CSpace::LK_None)) {
        if (!space)
            continue;
        // Stripping the password here keeps it out of "info.txt", where these lines end up.
        urls << QStringLiteral("%1: \"%2\"")
                    .arg(space->getSpaceID())
                    .arg(space->getSpaceURL().toString(QUrl::RemovePassword));
    }
    return urls;
}

void CSendLogFiles::reset(const QStringList &spaceUrls)
{
    // Gathered before the mutex: the space manager takes locks of its own.
    const QStringList urls = spaceUrls.isEmpty() ? gatherSpaceUrls() : spaceUrls;
    CRegServer *regServer = sRegServer();
    CSettings *settings = sSettings();
    CTranslations *translations = CTranslations::instance();
    QMap<Field, QString> fields;
    // The leading break puts each URL on a tabbed line below the label: two Spaces give the label
    // line and two more.
    fields.insert(F_SpaceUrls, urls.isEmpty() ? QString() : QStringLiteral("\n\t") + urls.join(QStringLiteral("\n\t")));
    fields.insert(F_DeviceName, CRegServer::getDeviceName());
    fields.insert(F_UserName, regServer ? regServer->getRegUserName() : QString());
    fields.insert(F_RegistrationEmail, regServer ? regServer->getRegEmail() : QString());
    fields.insert(F_Usb, settings && settings->runsAsPortableApp() ? QStringLiteral("true") : QStringLiteral("false"));
    fields.insert(F_OS, settings ? settings->getPlatform() : QString());
    fields.insert(F_Language, translations ? translations->currentAppLanguageCode() : QString());
    fields.insert(F_Version, CVersionNumber().toGuiString(true));

    QMutexLocker locker(&m_Mutex);
    // Swapped as a whole under the mutex, so another thread reads either the old facts or the new
    // ones, and contact data typed earlier is dropped.
    m_Fields = fields;
    m_AttachLogFiles = true;
    m_Attachments.clear();
}

void CSendLogFiles::setField(Field field, const QString &value)
{
    QMutexLocker locker(&m_Mutex);
    m_Fields.insert(field, value);
}

QString CSendLogFiles::getField(Field field) const
{
    QMutexLocker locker(&m_Mutex);
    return m_Fields.value(field);
}

void CSendLogFiles::setAttachLogFiles(bool attach)
{
    QMutexLocker locker(&m_Mutex);
    m_AttachLogFiles = attach;
}

bool CSendLogFiles::attachLogFiles() const
{
    QMutexLocker locker(&m_Mutex);
    return m_AttachLogFiles;
}

void CSendLogFiles::setAttachments(const QList<CPath> &attachments)
{
    QMutexLocker locker(&m_Mutex);
    m_Attachments = attachments;
}

QString CSendLogFiles::getFileName() const
{
    QMutexLocker locker(&m_Mutex);
    return m_FileName;
}

CHTTPImpl::CStatus CSendLogFiles::getLastStatus() const
{
    return m_Protocol ? m_Protocol->getLastStatus() : CHTTPImpl::CStatus();
}

void CSendLogFiles::initializeFileName()
{
    const QString stamp = CClock::instance()->now().toLocalTime().toString(QStringLiteral("yyyyMMdd_hhmmss"));
    // The first argument fills %1, so the stamp lands behind the program name although it is
    // passed first.
    const QString name = QStringLiteral("%2-logs_%1.zip").arg(stamp, sendLogFilesProgramName().toLower());
    QMutexLocker locker(&m_Mutex);
    m_FileName = name;
}

// Reaches m_Mutex through getFileName; that mutex is not recursive, so a caller must not hold it.
// Empty without settings.
CPath CSendLogFiles::zipFilePath() const
{
    CSettings *settings = sSettings();
    if (!settings)
        return CPath();
    return CPath(settings->localLogsForSend()).append(CPath(getFileName()));
}

void CSendLogFiles::setState(State state, const QString &message)
{
    // Stored before the signal so that a receiver reads the message that fits the new state. For
    // an unchanged state the message is replaced and nothing is emitted.
    m_ErrorMessage = message;
    if (state == m_State)
        return;
    m_State = state;
    emit stateChanged(int(state));
}

QString CSendLogFiles::fieldToInfoTxt(Field field)
{
    switch (field) {
    case F_Version:
        return sendLogFilesTr("Version:");
    case F_OS:
        return sendLogFilesTr("Operating System:");
    case F_Usb:
        return sendLogFilesTr("USB:");
    case F_Language:
        return sendLogFilesTr("Language:");
    case F_DeviceName:
        return sendLogFilesTr("Device Name:");
    case F_UserName:
        return sendLogFilesTr("Username:");
    case F_RegistrationEmail:
        return sendLogFilesTr("Registration Email:");
    case F_SpaceUrls:
        return sendLogFilesTr("Space URLS:", "SPACEFOLDER");
    // These get no label, which keeps them out of "info.txt"; they travel only as form fields.
    case F_ContactPerson:
    case F_ContactEmail:
    case F_ContactTel:
    case F_Description:
        break;
    }
    return QString();
}

QString CSendLogFiles::fieldToFormField(Field field)
{
    switch (field) {
    case F_Version:
        return QStringLiteral("version");
    case F_OS:
        return QStringLiteral("OS");
    case F_Usb:
        return QStringLiteral("usb");
    case F_Language:
        return QStringLiteral("language");
    case F_DeviceName:
        return QStringLiteral("deviceName");
    case F_UserName:
        return QStringLiteral("userName");
    case F_RegistrationEmail:
        return QStringLiteral("registrationEmail");
    // Without a form name the Space URLs reach the server only inside the archive, so a request
    // without logs lacks them.
    case F_SpaceUrls:
        break;
    case F_ContactPerson:
        return QStringLiteral("contactPerson");
    case F_ContactEmail:
        return QStringLiteral("contactEmail");
    case F_ContactTel:
        return QStringLiteral("contactTel");
    case F_Description:
        return QStringLiteral("description");
    }
    return QString();
}

bool CSendLogFiles::prepareLogs()
{
    // Only this state blocks a new start; after S_Aborted, say, a step still winding down does not
    // hold it up.
    if (m_State == S_Preparing)
        return false;
    auto job = std::make_shared<Job>();
    {
        QMutexLocker locker(&m_Mutex);
        if (!m_AttachLogFiles)
            return true;
        job->fields = m_Fields;
        job->attachments = m_Attachments;
    }
    // Retires the former Job; its callback then finds the flag set and another m_Job and drops its
    // result.
    if (m_Job)
        m_Job->stop = true;
    m_Job = job;
    // Emptied so that sendLogs cannot send the former archive if this preparation fails.
    m_PreparedForm.clear();
    setState(S_Preparing, QString());
    initializeFileName();

    CSettings *settings = sSettings();
    job->logFolder = settings ? settings->localLogsFolder() : CPath();
    job->sendFolder = settings ? settings->localLogsForSend() : CPath();
    // Read after initializeFileName, so the Job carries the new name and not the former one.
    job->zipPath = zipFilePath();
    job->owner = this;

    // Its cost grows with the log folder: never on the main thread.
    CWorkThread *line = kmFileLine();
    if (!line) {
        setState(S_Aborted, sendLogFilesTr("Failed to prepare zip file."));
        return true;
    }
    job->proceed = kmFileLineProceed();
    job->line = line;
    auto result = std::make_shared<Prepared>();
    result->job = job;
    const QPointer<CSendLogFiles> self(this);
    line->queueRequest(
        this, [job, result] { prepareInFileLine(*job, *result); },
        [self, result] {
            // self is tested first because the next test goes through it. A result counts only
            // while the object lives, the Job is still the latest and nothing has stopped it.
            if (!self || self->m_Job != result->job || result->job->stop) {
                // Nobody sends it any more: nothing of it stays.
                if (result->zipped)
                    CFile::remove(result->job->zipPath);
                return;
            }
            self->finishPreparing(*result);
        },
        [self, job] {
            // Waited past the line's bound without starting.
            if (self && self->m_Job == job)
                self->setState(S_Aborted, sendLogFilesTr("Failed to prepare zip file."));
        });
    return true;
}

void CSendLogFiles::prepareInFileLine(const Job &job, Prepared &result)
{
    const auto goOn = [&job] { return !job.stop.load() && job.proceed(); };
    // Written into the log folder itself, so zipping that folder takes the facts along.
    const CPath infoPath = CPath(job.logFolder).append(CPath(QStringLiteral("info.txt")));
    QFile info(infoPath.absolutePathAndName());
    if (!info.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
        KM_CRITICAL << "Failed to create support information. Reason:" << info.errorString()
                    << "Path:" << infoPath;
    } else {
        const QString rule = QString(kSendLogFilesRuleWidth, QLatin1Char('-'));
        QString text;
        text += rule + QLatin1Char('\n');
        text += sendLogFilesTr("Kavrimond Support Request Information") + QLatin1Char('\n');
        text += rule + QLatin1Char('\n');
        // QMap runs in key order, so the numbers in Field decide the order of the lines.
        for (auto it = job.fields.constBegin(); it != job.fields.constEnd(); ++it) {
            const QString label = fieldToInfoTxt(it.key());
            if (label.isEmpty())
                continue;
            // An untranslated "Version:" has 8 characters and gets 20 blanks, so its value starts
            // in column 29; the false keeps a label over 28 characters from being cut.
            text += label.leftJustified(kSendLogFilesLabelWidth, QLatin1Char(' '), false) + it.value()
                + QLatin1Char('\n');
        }
        text += rule + QLatin1Char('\n');
        info.write(text.toUtf8());
        // Closed before the zip so that the buffered text is in the file when the folder is read.
        info.close();
    }

    const CDir dir;
    if (!dir.exists(job.logFolder))
        dir.mkpath(job.logFolder);
    if (!dir.exists(job.sendFolder))
        dir.mkpath(job.sendFolder);

    // Loaded once into a local, so a hook reset to null between the test and the call does no
    // harm.
    if (void (*hook)() = g_SendLogFilesPrepareHook.load())
        hook();
    // Stops at the next file or chunk once the request is finalized or the
    // application stops; a zip that stops leaves no archive.
    CZipper zipper(goOn, nullptr);
    // Keeps the first code of several. A quint32 in a qint64 is never negative, so -1 stays free
    // for "none".
    QObject::connect(&zipper, &CZipper::error, [&result](quint32 code) {
        if (result.zipError < 0)
            result.zipError = code;
    });
    // Copied into locals because the posted calls may run after the step's Job is gone.
    const QPointer<CSendLogFiles> owner = job.owner;
    QObject *const line = job.line;
    QObject::connect(&zipper, &CZipper::zipProgress, [owner, line](quint32 total, quint32 actual, qint64 bytes, QString name) {
        if (!line)
            return;
        // Posted to the line object and not to the owner, which the main thread may be deleting
        // right now; the owner is tested only once the call runs there.
        QMetaObject::invokeMethod(
            line,
            [owner, total, actual, bytes, name] {
                if (owner)
                    emit owner->zipProgress(total, actual, bytes, name);
            },
            Qt::QueuedConnection);
    });
    if (!zipper.zip(job.logFolder, job.zipPath, false, QString(), CPath())) {
        KM_CRITICAL << "Failed to zip the log folder. Path:" << job.logFolder;
        return;
    }
    for (const CPath &attachment : job.attachments) {
        if (!CFile::exists(attachment))
            continue;
        if (!zipper.zip(attachment, job.zipPath, true, QString(), CPath())) {
            KM_CRITICAL << "Failed to zip a support attachment. Path:" << attachment;
            // Removed here, since with zipped still false the callback would leave the file in
            // place.
            CFile::remove(job.zipPath);
            return;
        }
    }
    // From here on the archive exists, so a failure to read it back leaves zipped true and read
    // false.
    result.zipped = true;

    CMultipartFormData form;
    for (auto it = job.fields.constBegin(); it != job.fields.constEnd(); ++it) {
        const QString name = fieldToFormField(it.key());
        if (!name.isEmpty())
            form.appendUnescapedFormInput(name, it.value());
    }
    form.appendUnescapedFormInput(QStringLiteral("sentByKMClient"), QStringLiteral("yes"));
    CFile zip(job.zipPath);
    if (!zip.open(QIODevice::ReadOnly)) {
        KM_CRITICAL << "Failed to read the support zip file. Reason:" << zip.errorString()
                    << "Path:" << job.zipPath;
        return;
    }
    // Read whole: the log rotation bounds the folder's size.
    form.appendFile(QStringLiteral("fileUpload_1"), sendLogFilesProgramName() + QStringLiteral("-logs.zip"),
        QStringLiteral("application/zip"), zip.readAll());
    zip.close();
    if (!goOn()) {
        // A stop after the zip: the main thread hears nothing of it.
        CFile::remove(job.zipPath);
        // Matches the removal above, so the callback does not try to remove the file again.
        result.zipped = false;
        return;
    }
    result.form = form;
    // Set last: true means that form is complete.
    result.read = true;
}

void CSendLogFiles::finishPreparing(const Prepared &result)
{
    if (result.zipError >= 0) {
        KM_CRITICAL << "Failed to zip the support logs. Zip error:" << result.zipError;
        setState(S_Aborted, sendLogFilesTr("Zip error: %1").arg(result.zipError));
    }
    if (!result.zipped) {
        setState(S_Aborted, sendLogFilesTr("Failed to prepare zip file."));
        return;
    }
    if (!result.read) {
        setState(S_Aborted, sendLogFilesTr("Failed to read zip file."));
        return;
    }
    // Stored before the state changes, because a receiver may call sendLogs straight from
    // stateChanged.
    m_PreparedForm = result.form;
    setState(S_Prepared, QString());
}

void CSendLogFiles::onPrepareLogs()
{
    prepareLogs();
}

bool CSendLogFiles::sendLogs()
{
    QMap<Field, QString> fields;
    bool attach = true;
    {
        // Copies are taken so that the mutex is free again before setState emits.
        QMutexLocker locker(&m_Mutex);
        fields = m_Fields;
        attach = m_AttachLogFiles;
    }
    CMultipartFormData form;
    if (attach) {
        // Built with the archive in the file line.
        if (m_PreparedForm.isEmpty()) {
            KM_CRITICAL << "Failed to read the support zip file. Reason: \"not prepared\"" << "Path:"
                        << zipFilePath();
            if (m_Protocol)
                m_Protocol->abort();
            setState(S_Aborted, sendLogFilesTr("Failed to read zip file."));
            return false;
        }
        // Holds the fields as prepareLogs copied them; the fresh copy above serves only a request
        // without logs.
        form = m_PreparedForm;
    } else {
        for (auto it = fields.constBegin(); it != fields.constEnd(); ++it) {
            const QString name = fieldToFormField(it.key());
            if (!name.isEmpty())
                form.appendUnescapedFormInput(name, it.value());
        }
        form.appendUnescapedFormInput(QStringLiteral("sentByKMClient"), QStringLiteral("yes"));
        form.appendClosingDelimiter();
    }

    // Set before the upload starts, so that an end reported by the protocol comes after S_Sending.
    setState(S_Sending, QString());
    if (!m_Protocol) {
        setState(S_Aborted, sendLogFilesTr("Failed to upload: %1").arg(QString()));
        return false;
    }
    m_Protocol->uploadSupportForm(form, CTransferUrl::mkLogFilesUrl(), 0);
    // Says only that the upload was handed over; the outcome comes through onRequestFinished.
    return true;
}

void CSendLogFiles::onUpload()
{
    sendLogs();
}

void CSendLogFiles::onRequestFinished(bool error)
{
    const CHTTPImpl::CStatus status = getLastStatus();
    KM_LOG << "Finished the support request upload. Failed:" << error << "Status:" << status;
    if (!error)
        setState(S_Sent, QString());
    else
        setState(S_Aborted, sendLogFilesTr("Failed to upload: %1").arg(status.errorString()));
}

void CSendLogFiles::abortZipper()
{
    // The step sees the flag at its next file or chunk.
    if (m_Job)
        m_Job->stop = true;
    // Set at once, though the step may still be running; a finished archive is then removed by the
    // callback or by the step itself.
    setState(S_Aborted, QString());
}

void CSendLogFiles::finalize()
{
    if (m_Job)
        m_Job->stop = true;
    m_PreparedForm.clear();
    if (m_Protocol) {
        m_Protocol->abort();
        m_Protocol->disconnect(this);
    }
    // Drops the receivers of this object's signals too; whoever wants to hear later states must
    // connect again.
    disconnect();
    const CPath zipPath = zipFilePath();
    if (!zipPath.isEmpty() && CFile::exists(zipPath))
        CFile::remove(zipPath);
    // Locked only now, since zipFilePath above takes the same mutex.
    QMutexLocker locker(&m_Mutex);
    m_Attachments.clear();
}

void CSendLogFiles::onAbort()
{
    finalize();
    setState(S_Aborted, QString());
}

void CSendLogFiles::onFinished()
{
    // Aborts the protocol as well, so before the upload has ended this call would cut it short.
    finalize();
    setState(S_Finished, QString());
}
