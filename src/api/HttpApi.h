#pragma once

// The local HTTP API: JSON functions, raw endpoints, server-sent events and
// the web socket. Started by the entry point before boot.

#include <QtGlobal>

// PENDING(api): HTTP API; it never listens
class CHttpApi
{
    Q_DISABLE_COPY(CHttpApi)

public:
    static CHttpApi *instance();

    // Listens on the address of `http-api-port` (with `useDefault` and no
    // address set, on the built-in default) and starts the web-socket
    // server; true only when both listen.
    bool listen(bool useDefault);

protected:
    CHttpApi() = default;
    virtual ~CHttpApi() = default;
};

// The type kept in the process-wide holder; adds nothing.
class CHttpApiSingleton : public CHttpApi
{
public:
    CHttpApiSingleton() = default;
    ~CHttpApiSingleton() override = default;
};
