#pragma once

#include <QString>

// Turns a database of the declared schema (as CDBFixture makes it) into the
// layout of an older file of the given schema version, as far as the
// start-up data conversions read it, and stores that version in tbl_control:
// the old columns and tables appear only for the versions that still had
// them. Works on the calling thread's connection.
//
// The old layouts are known only by the columns the conversions read; every
// other detail below (types, defaults, extra columns) is a guess, kept
// minimal and marked "guessed" in the script.
bool applyOldLayout(int storedVersion, const QString &kernelVersion = QStringLiteral("4.0.100"));
// Only the version row: one row with the version and the kernel version.
bool storeSchemaVersion(int storedVersion, const QString &kernelVersion);
