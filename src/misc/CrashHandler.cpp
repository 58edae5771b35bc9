/*
 * Turns signals and std::terminate into an orderly quit, a logged call stack or a raw crash
 * report. The two install functions create a non-blocking pipe and a report descriptor before they
 * register signalHandler(), because the handler can run from that moment on. The handler passes
 * SIGTERM, SIGINT and SIGUSR2 as single bytes through s_Pipe to CSignalPipeReader, which does the
 * Qt and logger work in the event loop. SIGSEGV skips that path and writes straight to s_CrashFd.
 * attachToEventLoop() has to run after an install function, since without a pipe it returns and
 * does nothing.
 */
#include "misc/CrashHandler.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>

#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QObject>
#include <QSocketNotifier>
#include <QThread>

#include "kernel/Logging.h"
#include "misc/CallStack.h"

namespace {
// Read end, then write end; -1 means there is no pipe, which signalHandler() and
// attachToEventLoop() check before use.
int s_Pipe[2] = {-1, -1};
std::atomic<int> s_CrashFd{-1};
// Read inside signalHandler(), hence the type. While it is 0, SIGTERM and SIGINT end the process
// at once; afterwards they go through the pipe.
volatile sig_atomic_t s_Attached = 0;

// write() may take only part of the text, so the loop goes on from where it stopped. An error ends
// it and drops the rest.
void writeAll(int fd, const char *text, size_t length)
{
    while (length > 0) {
        const ssize_t n = ::write(fd, text, length);
        if (n <= 0)
            return;
        text += n;
        length -= static_cast<size_t>(n);
    }
}

void writeText(int fd, const char *text)
{
    writeAll(fd, text, std::strlen(text));
}

// Unsigned decimal without any library call that might allocate.
void writeNumber(int fd, unsigned long value)
{
    // A 64-bit value has at most 20 digits, so 24 places are enough. They fill from the end: 305
    // puts 5, 0 and 3 at indexes 23, 22 and 21, and the three characters from 21 on are written.
    // The do-while lets 0 come out as one digit.
    char digits[24];
    int i = sizeof(digits);
    do {
        digits[--i] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value && i > 0);
    writeAll(fd, digits + i, sizeof(digits) - static_cast<size_t>(i));
}

// Async-signal-safe stack report; used where the logger cannot be trusted.
void writeRawStack(int fd, const char *reason)
{
    if (fd < 0)
        return;
    void *frames[CCallStack::MaxFrames];
    const int count = backtrace(frames, CCallStack::MaxFrames);
    writeText(fd, "[Critical] ");
    writeText(fd, reason);
    writeText(fd, " Callstack for thread (");
    writeNumber(fd, static_cast<unsigned long>(static_cast<quint32>(
                        reinterpret_cast<quintptr>(QThread::currentThreadId()))));
    writeText(fd, "):\n");
    backtrace_symbols_fd(frames, count, fd);
}

void ensurePipe()
{
    // Both install functions come here; the first pipe must stay, as the handler and the reader
    // may already use it.
    if (s_Pipe[0] >= 0)
        return;
    // Without O_NONBLOCK a full pipe would block the signal handler, and the read loop in
    // readPipe() would hang once the pipe is empty.
    if (::pipe2(s_Pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        s_Pipe[0] = s_Pipe[1] = -1;
}

void ensureCrashFd()
{
    // A descriptor set earlier through setCrashDescriptor() is kept. The duplicate gets a number
    // of 3 or higher, clear of the standard streams; if fcntl() fails, the stored -1 makes
    // writeRawStack() return without output.
    if (s_CrashFd.load() < 0)
        s_CrashFd.store(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
    // backtrace() loads libgcc on first use, which allocates: do it now,
    // outside any signal handler.
    void *frames[2];
    backtrace(frames, 2);
}

void install(int signalNumber)
{
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = &CCrashHandler::signalHandler;
    sigemptyset(&action.sa_mask);
    // System calls that support it resume after the handler instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    sigaction(signalNumber, &action, nullptr);
}

void logCallStack(const char *function, unsigned line)
{
    if (shouldLog(QtCriticalMsg, QStringLiteral("[Critical]")))
        getLogMessageTemplate(__FILE__, function, line, QtCriticalMsg,
                              QStringLiteral("[Critical]"))
            << CCallStack(0);
}

// Reads the self-pipe on the main thread and acts on the signals it carries.
class CSignalPipeReader : public QObject
{
public:
    explicit CSignalPipeReader(QObject *parent)
        : QObject(parent)
        , m_Notifier(s_Pipe[0], QSocketNotifier::Read, this)
    {
        connect(&m_Notifier, &QSocketNotifier::activated, this, &CSignalPipeReader::readPipe);
    }

private:
    void readPipe()
    {
        unsigned char received[64];
        ssize_t n;
        // Empties the pipe in one go, since several signals may have queued up; read() returns -1
        // when nothing is left.
        while ((n = ::read(s_Pipe[0], received, sizeof(received))) > 0) {
            for (ssize_t i = 0; i < n; ++i) {
                if (received[i] == SIGTERM || received[i] == SIGINT)
                    QCoreApplication::quit();
                else if (received[i] == SIGUSR2)
                    logCallStack("signalHandler", __LINE__);
            }
        }
    }

    QSocketNotifier m_Notifier;
};
}

CCrashHandler::CCrashHandler() = default;

CCrashHandler::~CCrashHandler() = default;

void CCrashHandler::installProcessHandler()
{
    ensurePipe();
    ensureCrashFd();
    install(SIGTERM);
    // Ctrl-C in the agent's terminal: the same orderly stop.
    install(SIGINT);
}

void CCrashHandler::installThreadHandler()
{
    ensurePipe();
    ensureCrashFd();
    std::set_terminate(&CCrashHandler::terminateHandler);
    install(SIGSEGV);
    install(SIGUSR2);
}

void CCrashHandler::attachToEventLoop()
{
    QCoreApplication *app = QCoreApplication::instance();
    // A second reader on the same pipe would compete for the bytes, so only the first call creates
    // one. The application object owns it.
    if (!app || s_Pipe[0] < 0 || s_Attached)
        return;
    auto *reader = new CSignalPipeReader(app);
    Q_UNUSED(reader)
    s_Attached = 1;
    // A byte written before the notifier existed is picked up on the next
    // event-loop pass: the notifier fires for data already in the pipe.
}

void CCrashHandler::setCrashDescriptor(int fd)
{
    s_CrashFd.store(fd);
}

void CCrashHandler::errHandler(unsigned int reason)
{
    Q_UNUSED(reason)
    logCallStack("errHandler", __LINE__);
    std::exit(1);
}

void CCrashHandler::terminateHandler()
{
    errHandler(2);
}

void CCrashHandler::signalHandler(int signalNumber)
{
    // The handler can interrupt code that is about to check errno, and write() may change it.
    const int savedErrno = errno;
    switch (signalNumber) {
    case SIGTERM:
    case SIGINT:
        if (!s_Attached) {
            // No event loop to quit: the orderly path does not exist yet.
            writeRawStack(s_CrashFd.load(),
                signalNumber == SIGTERM ? "SIGTERM before start-up." : "SIGINT before start-up.");
            ::_exit(1);
        }
        [[fallthrough]];
    case SIGUSR2: {
        // The signal number itself is the message; readPipe() compares the byte with the same
        // constants.
        const unsigned char byte = static_cast<unsigned char>(signalNumber);
        if (s_Pipe[1] >= 0)
            (void)::write(s_Pipe[1], &byte, 1);
        break;
    }
    case SIGSEGV:
        // The report comes first because the process does not survive the next steps: with the
        // default action back in place, the signal sent again kills it, so the parent process sees
        // a death by SIGSEGV and not an ordinary exit.
        writeRawStack(s_CrashFd.load(), "SIGSEGV.");
        ::signal(SIGSEGV, SIG_DFL);
        ::kill(::getpid(), SIGSEGV);
        break;
    default:
        break;
    }
    errno = savedErrno;
}
