#pragma once

#include <QString>

// Documents of docs/ that tests generate from the code's own tables (the
// settings table, the JSON function table). A test builds the text and
// hands it here: the file must hold exactly that text. With the environment
// variable KM_UPDATE_DOCS=1 the file is written instead (scripts/update-docs
// does that for every such document).

// A path below the checkout's root ("docs/settings.md").
QString kmSourceRootPath(const QString &relative);

// True when the file at `relative` holds `text` (or has just been written
// with it under KM_UPDATE_DOCS=1); otherwise false and `why` says how to
// bring it up to date.
bool kmGeneratedDocumentIsCurrent(const QString &relative, const QString &text, QString *why);

// `text` with the characters a Markdown table cell cannot hold escaped.
QString kmMarkdownCell(QString text);
