/*
 * Builds a self-signed certificate in memory with OpenSSL and hands it to Qt by writing
 * certificate and key as PEM and parsing that text again. A failing OpenSSL step in make() returns
 * the still empty result, which isValid() reports as false. The RSA variant runs the openssl
 * program instead and leaves its output in files.
 */
#include "support/TestCertificate.h"

#include <memory>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <QCryptographicHash>
#include <QProcess>

namespace {

QByteArray testCertificateBioBytes(BIO *bio)
{
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? QByteArray(data, int(size)) : QByteArray();
}

} // namespace

CTestCertificate CTestCertificate::make(const QString &commonName)
{
    CTestCertificate result;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
    if (!key || !cert)
        return result;

    unsigned char serial[8];
    if (RAND_bytes(serial, sizeof(serial)) != 1)
        return result;
    // Clears the top bit, so 0xff becomes 0x7f: DER integers are signed, and a first byte of 0x80
    // or more would need a zero byte in front, 9 bytes instead of 8.
    serial[0] &= 0x7f;
    std::unique_ptr<BIGNUM, decltype(&BN_free)> number(BN_bin2bn(serial, sizeof(serial), nullptr), &BN_free);
    if (!number || !BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(cert.get())))
        return result;

    const QByteArray cn = commonName.toUtf8();
    X509_NAME *name = X509_get_subject_name(cert.get());
    // The value 2 encodes X.509 v3, which extensions need. The issuer is copied from the subject
    // name, so that step follows the CN; earlier it would copy an empty name.
    bool ok = X509_set_version(cert.get(), 2) == 1
        && X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr
        && X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400) != nullptr
        && X509_set_pubkey(cert.get(), key.get()) == 1
        && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
               reinterpret_cast<const unsigned char *>(cn.constData()), -1, -1, 0) == 1
        && X509_set_issuer_name(cert.get(), name) == 1;
    if (!ok)
        return result;

    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, cert.get(), cert.get(), nullptr, nullptr, 0);
    X509_EXTENSION *san =
        X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    if (!san)
        return result;
    ok = X509_add_ext(cert.get(), san, -1) == 1;
    // X509_add_ext() stores a copy, so this one is freed here, also when adding failed.
    X509_EXTENSION_free(san);
    // Signed last because the signature covers the fields and the extension set above; X509_sign()
    // returns the signature's size, 0 on failure.
    if (!ok || X509_sign(cert.get(), key.get(), EVP_sha256()) == 0)
        return result;

    std::unique_ptr<BIO, decltype(&BIO_free)> certBio(BIO_new(BIO_s_mem()), &BIO_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!certBio || !keyBio || PEM_write_bio_X509(certBio.get(), cert.get()) != 1
        || PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return result;
    result.m_Certificate = QSslCertificate(testCertificateBioBytes(certBio.get()), QSsl::Pem);
    result.m_Key = QSslKey(testCertificateBioBytes(keyBio.get()), QSsl::Ec, QSsl::Pem);
    return result;
}

QByteArray CTestCertificate::sha256() const
{
    return m_Certificate.digest(QCryptographicHash::Sha256);
}

bool CTestCertificate::writeRsaPemFiles(const QString &keyPath, const QString &certificatePath)
{
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                   QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-keyout"), keyPath,
                   QStringLiteral("-out"), certificatePath, QStringLiteral("-days"), QStringLiteral("1"),
                   QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1")});
    // The wait is false when the program could not start or runs past two minutes; the exit code
    // has a meaning after a normal exit only.
    return openssl.waitForFinished(120 * 1000) && openssl.exitStatus() == QProcess::NormalExit
           && openssl.exitCode() == 0;
}
