// Child program for the random-source tests. Modes:
//   unseeded-random  draws random bytes without seeding first (must not return)
//   seeded-random    seeds as start-up does, then draws 16 bytes
//   convert <path> <step>
//                    loads the encrypted-file tests' local key and converts
//                    the plain file at path to encrypted (crypt mode 2); with
//                    step > 0 prints "STEP <step>" after that conversion step
//                    and waits there to be killed; prints "CONVERTING" first
#include <cstdio>

#include <unistd.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QDateTime>

#include "cryptography/EncryptedFile.h"
#include "cryptography/Hash.h"
#include "cryptography/KeyAES.h"
#include "cryptography/SAES.h"
#include "cryptography/SuperPIN.h"
#include "support/TestMain.h"

namespace {

int g_ProbeStopAt = 0;

void probeConversionStep(int step)
{
    if (step != g_ProbeStopAt)
        return;
    std::printf("STEP %d\n", step);
    std::fflush(stdout);
    for (;;)
        pause();
}

int probeConvert(const QString &path, int stopAt)
{
    CSAES::aes_sead_openssl(0);
    CSuperPIN::instance()->installLocalKeyForTesting(
        CKeyAES::fromByteArray(QByteArray(32, 's')), CKeyAES::fromByteArray(QByteArray(16, 't')));
    g_ProbeStopAt = stopAt;
    CEncryptedFile::setConversionHookForTesting(&probeConversionStep);
    std::printf("CONVERTING\n");
    std::fflush(stdout);
    CEncryptedFile file(path);
    file.setCryptMode(CEncryptedFile::CM_EncryptPlainFiles);
    if (!file.open(QIODevice::ReadWrite))
        return 1;
    file.close();
    std::printf("DONE\n");
    std::fflush(stdout);
    return 0;
}

} // namespace

static int cryptographyprobeMain(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString mode = argc > 1 ? QString::fromLatin1(argv[1]) : QString();
    if (mode == QLatin1String("convert") && argc > 3)
        return probeConvert(QString::fromLocal8Bit(argv[2]), QByteArray(argv[3]).toInt());
    if (mode == QLatin1String("seeded-random")) {
        const QByteArray now = QDateTime::currentDateTime().toString(Qt::TextDate).toUtf8();
        const qint64 ms = QDateTime::currentMSecsSinceEpoch();
        CSAES::aes_sead_openssl(
            now.constData(), now.size(), static_cast<unsigned int>(ms ^ (ms >> 32)));
    } else if (mode != QLatin1String("unseeded-random")) {
        return 2;
    }
    const QByteArray bytes = CHash::getRandomData(16);
    std::printf("DREW %d\n", static_cast<int>(bytes.size()));
    std::fflush(stdout);
    return 0;
}
KM_HELPER_MAIN(cryptographyprobeMain)
