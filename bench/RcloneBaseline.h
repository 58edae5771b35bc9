#pragma once

// What the upload benchmarks share: incompressible bytes from a seed, and
// the baseline they measure against, rclone uploading a tree through a
// crypt remote over a WebDAV remote (the Apache of the test harness), with
// its default transfers and checkers. rclone is installed by scripts/bench.

#include <cstdio>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>

#include "BenchSupport.h"

// Incompressible bytes from a seed: the AES-128-CTR keystream of a key made
// from it.
class CBenchStream
{
public:
    explicit CBenchStream(quint32 seed)
        : m_Context(EVP_CIPHER_CTX_new())
    {
        unsigned char key[16] = {};
        for (int i = 0; i < 4; ++i)
            key[i] = static_cast<unsigned char>(seed >> (8 * i));
        const unsigned char iv[16] = {};
        EVP_EncryptInit_ex(m_Context, EVP_aes_128_ctr(), nullptr, key, iv);
    }
    ~CBenchStream() { EVP_CIPHER_CTX_free(m_Context); }
    CBenchStream(const CBenchStream &) = delete;
    CBenchStream &operator=(const CBenchStream &) = delete;

    QByteArray next(int size)
    {
        QByteArray zeros(size, '\0');
        QByteArray out(size, '\0');
        int written = 0;
        EVP_EncryptUpdate(m_Context, reinterpret_cast<unsigned char *>(out.data()), &written,
            reinterpret_cast<const unsigned char *>(zeros.constData()), size);
        return out;
    }

    // A number below `bound` (at most 65536).
    int bounded(int bound)
    {
        const QByteArray bytes = next(2);
        return int((quint8(bytes.at(0)) << 8 | quint8(bytes.at(1))) % bound);
    }

private:
    EVP_CIPHER_CTX *m_Context;
};

// The number of files of a benchmark's tree: the environment variable when
// it holds a positive number (a smaller tree for a quick look), else 20 in
// smoke mode, else the default.
inline int benchFileCount(const char *variable, int fallback)
{
    return benchSize(variable, fallback, 20);
}

inline QString benchRclonePath()
{
    return QStandardPaths::findExecutable(QStringLiteral("rclone"));
}

// Registers a baseline that runs rclone. rclone is installed by scripts/bench,
// not by the test command: without it the baseline is left out with one line
// saying so, and the agent's side still runs.
inline benchmark::internal::Benchmark *benchRegisterRcloneBaseline(
    const char *name, void (*function)(benchmark::State &))
{
    if (benchRclonePath().isEmpty()) {
        std::printf("Skipped %s: rclone is not installed (scripts/bench installs it).\n", name);
        return nullptr;
    }
    return benchmark::RegisterBenchmark(name, function);
}

inline QByteArray benchRcloneObscure(const QString &rclone, const QString &secret)
{
    QProcess process;
    process.start(rclone, {QStringLiteral("obscure"), secret});
    if (!process.waitForFinished(60000) || process.exitCode() != 0)
        return QByteArray();
    return process.readAllStandardOutput().trimmed();
}

// `rclone sync` of `tree` to the crypt remote over folder `folder` of the
// WebDAV server on the port; the wall time in seconds, or a negative value
// (with `error` set) when it failed.
inline double benchRcloneUpload(const QString &configFile, quint16 davPort, const QString &davUser,
    const QString &davPassword, const QString &folder, const QString &tree, QString *error)
{
    const QString rclone = benchRclonePath();
    if (rclone.isEmpty()) {
        *error = QStringLiteral("rclone is not installed (scripts/bench installs it)");
        return -1;
    }
    const QByteArray davSecret = benchRcloneObscure(rclone, davPassword);
    const QByteArray cryptSecret = benchRcloneObscure(rclone, QStringLiteral("crypt-password"));
    if (davSecret.isEmpty() || cryptSecret.isEmpty()) {
        *error = QStringLiteral("rclone obscure failed");
        return -1;
    }
    QFile file(configFile);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        *error = QStringLiteral("cannot write the rclone configuration");
        return -1;
    }
    file.write("[dav]\ntype = webdav\nurl = http://127.0.0.1:" + QByteArray::number(davPort)
        + "/\nvendor = other\nuser = " + davUser.toUtf8() + "\npass = " + davSecret
        + "\n\n[secret]\ntype = crypt\nremote = dav:" + folder.toUtf8() + "\npassword = " + cryptSecret + "\n");
    file.close();
    QElapsedTimer timer;
    timer.start();
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(rclone, {QStringLiteral("--config"), configFile, QStringLiteral("sync"), tree, QStringLiteral("secret:")});
    if (!process.waitForFinished(-1) || process.exitCode() != 0) {
        std::fprintf(stderr, "%s\n", process.readAll().constData());
        *error = QStringLiteral("rclone sync failed");
        return -1;
    }
    return double(timer.nsecsElapsed()) / 1e9;
}
