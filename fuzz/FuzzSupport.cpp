#include "FuzzSupport.h"

#include <cstdio>
#include <cstdlib>

#include <QCoreApplication>
#include <QFile>
#include <QMutex>
#include <QStringList>
#include <QTemporaryDir>

#include "cryptography/SAES.h"

namespace {

QMutex s_FuzzLogMutex;
QStringList s_FuzzLog;

void fuzzMessageHandler(QtMsgType, const QMessageLogContext &, const QString &text)
{
    QMutexLocker locker(&s_FuzzLogMutex);
    // Only the last few messages matter to a target; keep memory flat.
    if (s_FuzzLog.size() > 64)
        s_FuzzLog.removeFirst();
    s_FuzzLog.append(text);
}

} // namespace

void kmFuzzInitialize()
{
    static bool initialized = false;
    if (initialized)
        return;
    initialized = true;
    static int argc = 1;
    static char name[] = "kavrimond-fuzz";
    static char *argv[] = {name, nullptr};
    new QCoreApplication(argc, argv);
    qInstallMessageHandler(fuzzMessageHandler);
    CSAES::aes_sead_openssl(1);
}

void kmFuzzLogClear()
{
    QMutexLocker locker(&s_FuzzLogMutex);
    s_FuzzLog.clear();
}

bool kmFuzzLogContains(const QString &fragment)
{
    QMutexLocker locker(&s_FuzzLogMutex);
    for (const QString &text : qAsConst(s_FuzzLog)) {
        if (text.contains(fragment))
            return true;
    }
    return false;
}

void kmFuzzCheck(bool holds, const char *what, const QString &detail)
{
    if (holds)
        return;
    std::fprintf(stderr, "Invariant broken: %s\n%s\n", what,
                 detail.toUtf8().toPercentEncoding(" /=[]#<>\"'.-_:").constData());
    // The messages logged just before tell which step refused.
    {
        QMutexLocker locker(&s_FuzzLogMutex);
        for (const QString &text : qAsConst(s_FuzzLog))
            std::fprintf(stderr, "log: %s\n", text.toUtf8().constData());
    }
    std::fflush(stderr);
    std::abort();
}

QString kmFuzzWriteFile(const QByteArray &bytes)
{
    static QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("input"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        kmFuzzCheck(false, "temporary input file could not be written", path);
    return path;
}
