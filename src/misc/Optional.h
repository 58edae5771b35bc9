#pragma once

// A value that may be absent: optional parameters and settings. A default-made
// optional is empty. In a boolean context it is true when it holds a value;
// two optionals cannot be compared with == or != (a comparison would only
// compare presence, never the values). Belongs to one thread at a time.
//
//     COptional<QString> name;            // empty
//     if (!name) name.reset("x");
//     use(*name);

#include "kernel/Global.h"

template<typename T>
class COptional
{
    using BoolType = void (COptional::*)() const;

public:
    COptional() = default;
    // Not explicit: a plain value is accepted wherever an optional is taken.
    COptional(const T &value)
        : m_IsSet(true)
        , m_Value(value)
    {
    }

    void reset(const T &value)
    {
        m_Value = value;
        m_IsSet = true;
    }
    void reset()
    {
        m_Value = T();
        m_IsSet = false;
    }

    bool isSet() const { return m_IsSet; }
    // Reading an empty optional reports an assertion and yields the default value.
    const T &get() const
    {
        KM_ASSERT(m_IsSet);
        return m_Value;
    }
    T &get()
    {
        KM_ASSERT(m_IsSet);
        return m_Value;
    }
    T valueOr(const T &fallback) const { return m_IsSet ? m_Value : fallback; }

    const T &operator*() const { return get(); }
    T &operator*() { return get(); }
    const T *operator->() const { return &get(); }
    T *operator->() { return &get(); }

    operator BoolType() const
    {
        return m_IsSet ? &COptional::this_type_does_not_support_comparisons : nullptr;
    }

    template<typename U>
    bool operator==(const COptional<U> &) const = delete;
    template<typename U>
    bool operator!=(const COptional<U> &) const = delete;

private:
    void this_type_does_not_support_comparisons() const { }

    bool m_IsSet = false;
    T m_Value = T();
};
