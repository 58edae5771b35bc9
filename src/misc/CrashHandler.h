#pragma once

// Process signal and terminate handling, installed first thing in main():
//   SIGTERM, SIGINT (Ctrl-C) -> orderly quit of the event loop
//   SIGUSR2  -> a "[Critical]" call-stack entry; the process goes on
//   SIGSEGV  -> call stack written, then death by SIGSEGV
//   std::terminate -> call stack logged, exit status 1
//
// The signal handlers themselves only do async-signal-safe work: SIGTERM,
// SIGINT and SIGUSR2 write one byte into a self-pipe, which a socket notifier on the main
// thread reads once attachToEventLoop() ran; SIGSEGV writes its stack with
// backtrace_symbols_fd() to a descriptor opened in advance (never through the
// logger, whose mutex the crashing thread may hold).
class CCrashHandler
{
public:
    CCrashHandler();
    virtual ~CCrashHandler();

    static void installProcessHandler();
    static void installThreadHandler();
    // Call on the main thread once the application object exists. Signals that
    // arrived earlier are handled then (SIGTERM or SIGINT before that ends
    // the process).
    static void attachToEventLoop();
    // Where the SIGSEGV report goes (a duplicate of stderr by default). The
    // descriptor must stay open; the handler never closes it.
    static void setCrashDescriptor(int fd);

    static void errHandler(unsigned int reason);
    static void terminateHandler();
    static void signalHandler(int signalNumber);
};
