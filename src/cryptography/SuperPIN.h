#pragma once

// The super PIN that protects the local installation: its codes, hashes and
// state, and the archives written inside the encrypted folders.
// PENDING(cryptography): super PIN; only the service object and newZipFile exist

class CPath;
class QuaZip;

class CSuperPIN
{
public:
    // Created on first use; null once destroyed at process exit.
    static CSuperPIN *instance();
    static bool exists();
    static bool isDestroyed();

    // A new archive object on an encrypted-file device for the path; the
    // caller owns it.
    QuaZip *newZipFile(const CPath &path);

protected:
    CSuperPIN() = default;
    ~CSuperPIN() = default;

private:
    CSuperPIN(const CSuperPIN &) = delete;
    CSuperPIN &operator=(const CSuperPIN &) = delete;
};
