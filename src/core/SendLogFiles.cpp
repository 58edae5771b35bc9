#include "core/SendLogFiles.h"

#include <QCoreApplication>
#include <QFile>
#include <QSharedPointer>
#include <QTextStream>
#include <QUrl>

#include "IniFile/VersionNumber.h"
#include "RegServerCom/RegServer.h"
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
#include "transfer/MultipartFormData.h"

namespace {

// The rule above and below the facts of "info.txt".
const int kSendLogFilesRuleWidth = 37;
// Labels are padded to this width; longer ones are written whole.
const int kSendLogFilesLabelWidth = 28;

QString sendLogFilesTr(const char *text, const char *disambiguation = nullptr)
{
    return QCoreApplication::translate("CSendLogFiles", text, disambiguation);
}

QString sendLogFilesProgramName()
{
    return QString::fromWCharArray(kmLabel(KmLabelExecutableName));
}

} // namespace

std::atomic<int> CSendLogFiles::s_LiveCount {0};

CSendLogFiles::CSendLogFiles(QObject *parent)
    : QObject(parent)
{
    s_LiveCount.fetch_add(1);
    initializeFileName();
}

CSendLogFiles::~CSendLogFiles()
{
    finalize();
    delete m_Protocol;
    m_Protocol = nullptr;
    delete m_Zipper;
    m_Zipper = nullptr;
    s_LiveCount.fetch_sub(1);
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

    delete m_Zipper;
    m_Zipper = new CZipper(&CTask::isApplicationRunning, nullptr);
    connect_result = connect(m_Zipper, SIGNAL(zipProgress(quint32, quint32, qint64, QString)), this,
        SIGNAL(zipProgress(quint32, quint32, qint64, QString)));
    KM_ASSERT(connect_result);
    connect_result = connect(m_Zipper, SIGNAL(error(quint32)), this, SLOT(onZipError(quint32)));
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
    fields.insert(F_SpaceUrls, urls.isEmpty() ? QString() : QStringLiteral("\n\t") + urls.join(QStringLiteral("\n\t")));
    fields.insert(F_DeviceName, CRegServer::getDeviceName());
    fields.insert(F_UserName, regServer ? regServer->getRegUserName() : QString());
    fields.insert(F_RegistrationEmail, regServer ? regServer->getRegEmail() : QString());
    fields.insert(F_Usb, settings && settings->runsAsPortableApp() ? QStringLiteral("true") : QStringLiteral("false"));
    fields.insert(F_OS, settings ? settings->getPlatform() : QString());
    fields.insert(F_Language, translations ? translations->currentAppLanguageCode() : QString());
    fields.insert(F_Version, CVersionNumber().toGuiString(true));

    QMutexLocker locker(&m_Mutex);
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
    const QString name = QStringLiteral("%2-logs_%1.zip").arg(stamp, sendLogFilesProgramName().toLower());
    QMutexLocker locker(&m_Mutex);
    m_FileName = name;
}

CPath CSendLogFiles::zipFilePath() const
{
    CSettings *settings = sSettings();
    if (!settings)
        return CPath();
    return CPath(settings->localLogsForSend()).append(CPath(getFileName()));
}

void CSendLogFiles::setState(State state, const QString &message)
{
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
    QMap<Field, QString> fields;
    QList<CPath> attachments;
    {
        QMutexLocker locker(&m_Mutex);
        if (!m_AttachLogFiles)
            return true;
        fields = m_Fields;
        attachments = m_Attachments;
    }
    setState(S_Preparing, QString());
    initializeFileName();

    CSettings *settings = sSettings();
    const CPath logFolder = settings ? settings->localLogsFolder() : CPath();
    const CPath sendFolder = settings ? settings->localLogsForSend() : CPath();
    const CPath zipPath = zipFilePath();

    const CPath infoPath = CPath(logFolder).append(CPath(QStringLiteral("info.txt")));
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
        for (auto it = fields.constBegin(); it != fields.constEnd(); ++it) {
            const QString label = fieldToInfoTxt(it.key());
            if (label.isEmpty())
                continue;
            text += label.leftJustified(kSendLogFilesLabelWidth, QLatin1Char(' '), false) + it.value()
                + QLatin1Char('\n');
        }
        text += rule + QLatin1Char('\n');
        info.write(text.toUtf8());
        info.close();
    }

    const CDir dir;
    if (!dir.exists(logFolder))
        dir.mkpath(logFolder);
    if (!dir.exists(sendFolder))
        dir.mkpath(sendFolder);

    if (!m_Zipper || !m_Zipper->zip(logFolder, zipPath, false, QString(), CPath())) {
        KM_CRITICAL << "Failed to zip the log folder. Path:" << logFolder;
        setState(S_Aborted, sendLogFilesTr("Failed to prepare zip file."));
        return false;
    }
    for (const CPath &attachment : attachments) {
        if (!CFile::exists(attachment))
            continue;
        if (!m_Zipper->zip(attachment, zipPath, true, QString(), CPath())) {
            KM_CRITICAL << "Failed to zip a support attachment. Path:" << attachment;
            setState(S_Aborted, sendLogFilesTr("Failed to prepare zip file."));
            return false;
        }
    }
    setState(S_Prepared, QString());
    return true;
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
        QMutexLocker locker(&m_Mutex);
        fields = m_Fields;
        attach = m_AttachLogFiles;
    }
    CMultipartFormData form;
    for (auto it = fields.constBegin(); it != fields.constEnd(); ++it) {
        const QString name = fieldToFormField(it.key());
        if (!name.isEmpty())
            form.appendUnescapedFormInput(name, it.value());
    }
    form.appendUnescapedFormInput(QStringLiteral("sentByKMClient"), QStringLiteral("yes"));

    if (attach) {
        QFile zip(zipFilePath().absolutePathAndName());
        if (!zip.open(QIODevice::ReadOnly)) {
            KM_CRITICAL << "Failed to read the support zip file. Reason:" << zip.errorString()
                        << "Path:" << zipFilePath();
            if (m_Protocol)
                m_Protocol->abort();
            setState(S_Aborted, sendLogFilesTr("Failed to read zip file."));
            return false;
        }
        // Read whole: the log rotation bounds the folder's size.
        form.appendFile(QStringLiteral("fileUpload_1"), sendLogFilesProgramName() + QStringLiteral("-logs.zip"),
            QStringLiteral("application/zip"), zip.readAll());
    } else {
        form.appendClosingDelimiter();
    }

    setState(S_Sending, QString());
    if (!m_Protocol) {
        setState(S_Aborted, sendLogFilesTr("Failed to upload: %1").arg(QString()));
        return false;
    }
    m_Protocol->uploadSupportForm(form, CTransferUrl::mkLogFilesUrl(), 0);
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

void CSendLogFiles::onZipError(quint32 code)
{
    KM_CRITICAL << "Failed to zip the support logs. Zip error:" << code;
    setState(S_Aborted, sendLogFilesTr("Zip error: %1").arg(code));
}

void CSendLogFiles::abortZipper()
{
    {
        // The zipper takes the abort from any thread; the field lock only
        // keeps this in step with the setters.
        QMutexLocker locker(&m_Mutex);
        if (m_Zipper)
            m_Zipper->abort();
    }
    setState(S_Aborted, QString());
}

void CSendLogFiles::finalize()
{
    if (m_Protocol) {
        m_Protocol->abort();
        m_Protocol->disconnect(this);
    }
    if (m_Zipper)
        m_Zipper->disconnect(this);
    disconnect();
    const CPath zipPath = zipFilePath();
    if (!zipPath.isEmpty() && CFile::exists(zipPath))
        CFile::remove(zipPath);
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
    finalize();
    setState(S_Finished, QString());
}
