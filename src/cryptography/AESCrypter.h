#pragma once

// CAESCrypter: streams one AES blob between two devices through the blob
// engine (version packages, downloaded blobs). The engine pulls 16-byte
// pieces through aes_read_block and pushes output through aes_write_block;
// device failures reach it as error number 1, described by this crypter's
// own text (getErrorString). One object per operation on its caller's
// thread; the devices belong to the caller and stay open.
//
//   in device --read()--> engine --write()--> out device

#include <functional>

#include <QString>

#include "cryptography/SAES.h"

class CKeyAES;
class QIODevice;

class CAESCrypter : public CSAES
{
public:
    // The blob format version that encrypt() writes.
    explicit CAESCrypter(int version);
    ~CAESCrypter() override;

    int aes_read_block(unsigned char *buffer, int length, int *error) override;
    int aes_write_block(unsigned char *buffer, int length, int *error) override;
    // Up to n bytes from the device; negative on a device error.
    virtual int read(QIODevice &device, char *buffer, int n);
    // True when the device took all n bytes.
    virtual bool write(QIODevice &device, char *buffer, int n);

    // The whole of `in` as one blob into `out`.
    bool encrypt(std::function<bool()> cont, CSAES::CryptType type, const CKeyAES &key,
        QIODevice &in, QIODevice &out);
    // One blob from `in`, its plain bytes into `out`.
    bool decrypt(std::function<bool()> cont, const CKeyAES &key, QIODevice &in, QIODevice &out);

    // The device text for error number 1, else the engine's message.
    QString getErrorString();

    // Device error reported to the engine.
    static constexpr int DeviceError = 1;

protected:
    // A write that failed after the engine finished (a subclass that holds
    // bytes back): getErrorString() then describes the device.
    void setLateWriteError(const QIODevice &device);

private:
    CAESCrypter(const CAESCrypter &) = delete;
    CAESCrypter &operator=(const CAESCrypter &) = delete;

    int m_Version;
    QIODevice *m_In;
    QIODevice *m_Out;
    QString m_ErrorString;
    bool m_LateWriteError = false;
};
