// Child program for the random-source tests. Modes:
//   unseeded-random  draws random bytes without seeding first (must not return)
//   seeded-random    seeds as start-up does, then draws 16 bytes
#include <cstdio>

#include <QByteArray>
#include <QCoreApplication>
#include <QDateTime>

#include "cryptography/Hash.h"
#include "cryptography/SAES.h"

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString mode = argc > 1 ? QString::fromLatin1(argv[1]) : QString();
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
