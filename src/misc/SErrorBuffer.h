#pragma once

// The error holder of the C-style key code: a signed code (0 for no error,
// positive for an operating-system error number, negative for the codes of
// the reporting component) and a message of at most 255 characters. The
// buffers, the Base64 codec, DumpFile and the asymmetric-key code report into
// one; the caller reads it and logs. A plain value, used by one thread.
class CSErrorBuffer
{
public:
    // Code of the system's error number for a missing file (ENOENT).
    static constexpr int FileNotFound = 2;
    static constexpr int OutOfMemory = -6;
    static constexpr int KeyExists = -29735;
    static constexpr int MessageSize = 256;

    CSErrorBuffer();

    void setError(int code, const char *text);
    // The message is formatted with the printf rules and cut at 255 characters.
    void setError(int code, const char *format, const char *s1);
    void setError(int code, const char *format, const char *s1, const char *s2);
    void setError(int code, const char *format, const char *s1, unsigned int n);
    void setOutOfMemory(const char *what);
    void setSystemError(int err);
    void setSystemError(int err, const char *what);
    void setFileNotFound();

    int getCode() const { return m_Code; }
    const char *getMessage() const { return m_Message; }
    bool isFileNotFound() const { return m_Code == FileNotFound; }
    bool isKeyExists() const { return m_Code == KeyExists; }

    // Copies at most n - 1 characters and terminates dst; nothing when n <= 0.
    static void strcpy(int n, char *dst, const char *src);
    // Appends to the message, never beyond 255 characters.
    void strcat(const char *s);

private:
    int m_Code;
    char m_Message[MessageSize];
};
