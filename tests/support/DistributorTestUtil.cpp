/*
 * Signs texts with the development key by running the openssl program, and can install a signed
 * DISTRIBUTOR file for a test. signDistributorWithDevKey() does the signing for the other two
 * functions, which differ on failure: signWithDevKey() hands the text back unsigned,
 * installDistributorWithDevKey() returns false.
 */
#include "DistributorTestUtil.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "kernel/Kernel.h"
#include "kernel/Settings.h"

QString devMakerPrivateKey()
{
    return QStringLiteral(KM_TEST_HELPERS_DIR "/../../keys/maker-dev-private.pem");
}

QByteArray signDistributorWithDevKey(const QByteArray &ini, const QString &scratch)
{
    const QString in = scratch + QStringLiteral("/distributor-to-sign");
    const QString out = in + QStringLiteral(".sig");
    QFile file(in);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(ini) != ini.size())
        return QByteArray();
    // Closing writes out what is still buffered; openssl reads the file by its path and would
    // otherwise sign a shorter text.
    file.close();
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
        {QStringLiteral("dgst"), QStringLiteral("-sha256"), QStringLiteral("-sign"),
            devMakerPrivateKey(), QStringLiteral("-out"), out, in});
    // waitForFinished() is also false when openssl could not be started, so a missing program ends
    // in an empty result too.
    if (!openssl.waitForFinished(60000) || openssl.exitCode() != 0)
        return QByteArray();
    QFile signature(out);
    if (!signature.open(QIODevice::ReadOnly))
        return QByteArray();
    const QByteArray bytes = signature.readAll();
    if (bytes.isEmpty())
        return QByteArray();
    // The signature covers `ini` alone, not the line feeds added around the Base64 text.
    return ini + "\n\n" + bytes.toBase64() + "\n";
}

QByteArray signWithDevKey(const QByteArray &text)
{
    if (text.isEmpty() || !QFile::exists(devMakerPrivateKey()))
        return text;
    QTemporaryDir scratch;
    if (!scratch.isValid())
        return text;
    const QByteArray signedText = signDistributorWithDevKey(text, scratch.path());
    return signedText.isEmpty() ? text : signedText;
}

bool installDistributorWithDevKey(const QByteArray &ini, const QString &root)
{
    const QDir dir(root);
    if (!QDir().mkpath(dir.filePath(QStringLiteral("program"))))
        return false;
    // The root serves as scratch folder, so distributor-to-sign and its .sig file stay there
    // afterwards.
    const QByteArray signedFile = signDistributorWithDevKey(ini, root);
    if (signedFile.isEmpty())
        return false;
    QFile file(dir.filePath(QStringLiteral("program/DISTRIBUTOR")));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(signedFile) != signedFile.size())
        return false;
    file.close();
    // Comes last, so the signed file is in place when the settings are read.
    CKernel::sSettings()->initSettings({QStringLiteral("--kavrimond-home=") + dir.filePath(QStringLiteral("home"))});
    return true;
}
