#pragma once

// Shared set-up of the libFuzzer targets in this folder. Each target calls
// kmFuzzInitialize() at the start of every input (only the first call does
// anything) and reports a broken invariant with kmFuzzCheck(), which prints
// what broke and aborts so that libFuzzer keeps the input as a finding.
//
// Log messages are not printed (they would drown the fuzzer's output and slow
// it down); a target that asserts on one clears the record with
// kmFuzzLogClear() and asks kmFuzzLogContains().

#include <QByteArray>
#include <QString>

// A QCoreApplication, the random source seeded, messages recorded instead of
// printed.
void kmFuzzInitialize();

void kmFuzzLogClear();
bool kmFuzzLogContains(const QString &fragment);

// Stops the run with `what` and a printable form of `detail` unless `holds`.
void kmFuzzCheck(bool holds, const char *what, const QString &detail = QString());

// Writes bytes into one file of a private temporary folder (the same file for
// every call of the process) and returns its path.
QString kmFuzzWriteFile(const QByteArray &bytes);
