#pragma once

#include <QByteArray>
#include <QString>

// The development maker key the build made (build/keys); absent in a
// release build, whose tests that need it skip.
QString devMakerPrivateKey();

// A DISTRIBUTOR text: the ini lines, a blank line and the Base64 signature
// of the development maker key. Empty when signing failed. `scratch` is a
// folder for the signing files.
QByteArray signDistributorWithDevKey(const QByteArray &ini, const QString &scratch);

// The same form for any maker-signed text (a registration-server list),
// signed in a scratch folder of its own; the text unchanged when there is no
// development key or signing failed (a release build's tests skip).
QByteArray signWithDevKey(const QByteArray &text);

// Signs the ini text as above, writes it as "<root>/program/DISTRIBUTOR" and
// reads the settings anew with "<root>/home" as kavrimond-home (the layout
// of LoginTestUtil::initSettingsIn). False when signing or writing failed.
bool installDistributorWithDevKey(const QByteArray &ini, const QString &root);
