#pragma once

// CShellMenuItem: one entry of the agent's part of the file manager's
// context menu, as the desktop shell extension shows it. The table of all
// entries and the set of those offered for a selection of several paths are
// built once per process, on first use (texts translated then), and never
// change; any thread may read them.

#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QVariantList>

#include "api/JsonApi.h"

class CShellMenuItem
{
public:
    CJsonApi::ContextMenuAction m_Action = CJsonApi::CreateSpace;
    QString m_Text;
    // Empty on the menu's top level.
    QString m_Submenu;
    // Only entries that are not interactive are offered for a selection.
    bool m_Interactive = true;

    static const QMap<CJsonApi::ContextMenuAction, CShellMenuItem> &items();
    static const QSet<CJsonApi::ContextMenuAction> &nonInteractiveMenuItems();
    // The objects {"id", "text", "submenu" when there is one} of the listed
    // actions that the agent's run flags let the shell show, in list order.
    static QVariantList toVariant(QList<CJsonApi::ContextMenuAction> const &actions);
    // Whether the run flags let the shell show the action.
    static bool isVisible(CJsonApi::ContextMenuAction action, bool isDaemon, bool isWebGuiClient);
};
