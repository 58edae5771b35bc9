#include "Hash.h"

#include "cryptography/SAES.h"

QByteArray CHash::getRandomData(int n)
{
    if (n <= 0)
        return QByteArray();
    QByteArray bytes(n, Qt::Uninitialized);
    CSAES::aes_fillrand(reinterpret_cast<unsigned char *>(bytes.data()), n);
    return bytes;
}
