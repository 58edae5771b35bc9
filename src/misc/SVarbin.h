#pragma once

class CSErrorBuffer;
class QByteArray;

// Byte buffer of the C-style key code: a heap block and its size, with a null
// state (no block). Whatever setSize made holds one more byte, always 0, so
// the content can be read as a C string.
//
// Ownership is manual, as in the C code it serves: copying an object copies
// the pointer, so both refer to the same bytes, and the destructor releases
// nothing. Exactly one holder frees the bytes with setNull() (with wipe set for
// key material). copy() makes an independent copy, take() moves the bytes out.
// Not for sharing between threads.
class CSVarbin
{
public:
    CSVarbin() = default;
    CSVarbin(const CSVarbin &) = default;
    CSVarbin &operator=(const CSVarbin &) = default;
    virtual ~CSVarbin();

    // Reallocates to n + 1 bytes, keeping the first min(old size, n) bytes;
    // false when allocation fails (the buffer is then unchanged).
    virtual bool setSize(int n);
    // Frees the block; with wipe set the content is overwritten first.
    virtual void setNull(bool wipe);

    // A null src empties the buffer and succeeds.
    bool setData(const void *src, int n);
    // Frees the current block and adopts buf (from malloc) without copying.
    void replaceData(unsigned char *buf, int n);
    bool appendSize(int n);
    bool appendData(const void *p1, int n1);
    bool appendData(const void *p1, int n1, const void *p2, int n2);
    bool appendData(const void *p1, int n1, const void *p2, int n2, const void *p3, int n3);
    bool appendData(const void *p1, int n1, const void *p2, int n2, const void *p3, int n3,
        const void *p4, int n4);

    CSVarbin copy() const;
    CSVarbin take();

    int getSize() const { return m_Size; }
    unsigned char *getData() const { return m_Data; }

    // Copies from pos up to max bytes into dst (with skipSpace only the bytes
    // that are no white space, while pos passes over all it looked at); len
    // gets the number copied. Always true.
    bool read(
        int &len, int &pos, unsigned char *dst, int max, bool skipSpace, CSErrorBuffer &err) const;
    // Writes n bytes at pos, growing the buffer to pos + n when needed;
    // false with code -6 when it cannot grow.
    bool write(int pos, const void *src, int n, CSErrorBuffer &err);

    bool copyFromByteArray(const QByteArray &bytes);
    QByteArray copyAsByteArray() const;

protected:
    bool appendPieces(const void *const *pieces, const int *lengths, int count);

    unsigned char *m_Data = nullptr;
    int m_Size = 0;
};

// Text buffer on the same block: the size counts the bytes of the text
// without its terminating 0. Copies share the block like CSVarbin.
class CSVarchar : public CSVarbin
{
public:
    CSVarchar() = default;
    CSVarchar(const CSVarchar &) = default;
    CSVarchar &operator=(const CSVarchar &) = default;

    bool setCString(const char *s);
    // Null without a block; otherwise the 0-terminated text.
    char *getCString();

    bool append(const char *s);
    bool append(int n);
    bool append(const char *s1, const char *s2);
    bool append(const char *s1, const char *s2, const char *s3);
    bool append(const char *s1, const char *s2, const char *s3, const char *s4);
    bool append(const char *s1, int n, const char *s2);
    bool append(const CSVarchar &other);

    // Keeps the text after the first occurrence of p; "" when p does not occur.
    void setRight(const char *p);
    // Keeps the text before the first occurrence of p; unchanged when it does not occur.
    void setLeft(const char *p);
    long toInt();
};
