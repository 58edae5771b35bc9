#pragma once

// ClassWrapper<Record>: the base of the typed views over a record (events,
// snapshot data records). A view holds only the pointer `c` to the record it
// reads and writes and owns nothing, so a record can carry all its views
// inline. A view is used on the thread that uses its record.

template<class Record>
class ClassWrapper
{
public:
    explicit ClassWrapper(Record *record)
        : c(record)
    {
    }
    virtual ~ClassWrapper() { }

    // True when the record is of the view's type; false for a null record.
    virtual bool isValid(Record *record) const = 0;
    virtual bool isValid(const Record *record) const
    {
        return isValid(const_cast<Record *>(record));
    }
    // Hooks for views that need set-up or tear-down; the records never call
    // them.
    virtual void initialize() { }
    virtual void finalize() { }

    Record *c;
};
