/*
 * Builds the context menu entries from a fixed table and decides which of them the shell may show.
 * shellMenuBuildItems() turns the rows into translated items, which items() keeps for the life of
 * the process. The set of non-interactive actions is derived from that same map, so asking for the
 * set first also builds the map. toVariant() reads the run flags from the settings, looks up each
 * requested action, filters it through isVisible() and packs the rest into objects for the shell.
 */
#include "api/ShellMenuItem.h"

#include <QCoreApplication>
#include <QVariantMap>

#include "kernel/Kernel.h"
#include "kernel/Settings.h"

namespace {

// Translates while it builds, and items() keeps the result. The application's translators must
// therefore be installed before the first use: a text without a translation at that moment stays
// in its source language until the process ends.
QMap<CJsonApi::ContextMenuAction, CShellMenuItem> shellMenuBuildItems()
{
    using A = CJsonApi;
    // Holds raw literals, because the table is set up before any translation happens.
    // QT_TRANSLATE_NOOP only marks a literal for the translation tools and yields it unchanged.
    struct Row
    {
        CJsonApi::ContextMenuAction action;
        const char *text;
        const char *disambiguation;
        // Null leaves m_Submenu empty, and toVariant() then omits the "submenu" key.
        const char *submenu;
        bool interactive;
    };
    // The row order has no effect, since the map sorts by action; if an action had two rows, the
    // later one would win. An action without a row is dropped by toVariant(), even where
    // isVisible() returns true for it.
    static const Row s_ShellMenuRows[] = {
        {A::CreateSpace, QT_TRANSLATE_NOOP("CJsonApi", "Create Space..."), "SPACEFOLDER", nullptr, true},
        {A::ConvertToSpace, QT_TRANSLATE_NOOP("CJsonApi", "Convert to Space"), "SPACEFOLDER", nullptr,
            true},
        {A::InviteMember, QT_TRANSLATE_NOOP("CJsonApi", "Invite Member..."), nullptr, nullptr, true},
        {A::ShowFileInfo, QT_TRANSLATE_NOOP("CJsonApi", "Info"), nullptr, QT_TRANSLATE_NOOP("CJsonApi", "Show"), true},
        {A::ShowSpaceInfo, QT_TRANSLATE_NOOP("CJsonApi", "Info"), nullptr, QT_TRANSLATE_NOOP("CJsonApi", "Show"), true},
        {A::ShowFileVersions, QT_TRANSLATE_NOOP("CJsonApi", "File Versions"), nullptr,
            QT_TRANSLATE_NOOP("CJsonApi", "Show"), true},
        {A::ShowFileActivities, QT_TRANSLATE_NOOP("CJsonApi", "File Activities"), nullptr,
            QT_TRANSLATE_NOOP("CJsonApi", "Show"), true},
        {A::ShowFileComments, QT_TRANSLATE_NOOP("CJsonApi", "Comments"), nullptr, QT_TRANSLATE_NOOP("CJsonApi", "Show"),
            true},
        {A::PublishFile, QT_TRANSLATE_NOOP("CJsonApi", "Publish"), nullptr, QT_TRANSLATE_NOOP("CJsonApi", "Publish"),
            false},
        {A::UnpublishCurrentVersion, QT_TRANSLATE_NOOP("CJsonApi", "Current Version"), nullptr,
            QT_TRANSLATE_NOOP("CJsonApi", "Unpublish"), false},
        {A::UnpublishAllVersions, QT_TRANSLATE_NOOP("CJsonApi", "All Versions"), nullptr,
            QT_TRANSLATE_NOOP("CJsonApi", "Unpublish"), false},
        {A::CopyPublicUrl, QT_TRANSLATE_NOOP("CJsonApi", "Copy URL"), nullptr, nullptr, true},
        {A::EmailPublicUrl, QT_TRANSLATE_NOOP("CJsonApi", "Send URL via Email"), nullptr, nullptr, true},
        {A::ShowActivities, QT_TRANSLATE_NOOP("CJsonApi", "Activities"), nullptr, QT_TRANSLATE_NOOP("CJsonApi", "Show"),
            true},
        {A::ShowSpaceActivities, QT_TRANSLATE_NOOP("CJsonApi", "Space Activities"), "SPACEFOLDER",
            QT_TRANSLATE_NOOP("CJsonApi", "Show"), true},
        {A::ShowInvitations, QT_TRANSLATE_NOOP("CJsonApi", "Invitations"), nullptr,
            QT_TRANSLATE_NOOP("CJsonApi", "Show"), true},
        {A::ShowSpaceTrash, QT_TRANSLATE_NOOP("CJsonApi", "Trash"), nullptr, QT_TRANSLATE_NOOP("CJsonApi", "Show"),
            true},
        {A::CommitLocalChanges, QT_TRANSLATE_NOOP("CJsonApi", "Commit local changes"), nullptr, nullptr, true},
        {A::LockFile, QT_TRANSLATE_NOOP("CJsonApi", "Lock file"), nullptr, nullptr, false},
        {A::DownloadCurrentVersion, QT_TRANSLATE_NOOP("CJsonApi", "Download Current Version"), nullptr, nullptr,
            false},
        {A::RemoveLocally, QT_TRANSLATE_NOOP("CJsonApi", "Remove Locally"), nullptr, nullptr, false},
        {A::UnlockFile, QT_TRANSLATE_NOOP("CJsonApi", "Unlock file"), nullptr, nullptr, false},
        {A::CreateInbox, QT_TRANSLATE_NOOP("CJsonApi", "Create Inbox"), nullptr, nullptr, true},
        {A::UpdateInbox, QT_TRANSLATE_NOOP("CJsonApi", "Update Inbox"), nullptr, nullptr, true},
        {A::CopyInboxUrl, QT_TRANSLATE_NOOP("CJsonApi", "Copy Inbox URL"), nullptr, nullptr, true},
        {A::EmailInboxUrl, QT_TRANSLATE_NOOP("CJsonApi", "Send Inbox URL via Email"), nullptr, nullptr, true},
        {A::ConfirmRead, QT_TRANSLATE_NOOP("CJsonApi", "Confirm read"), nullptr, nullptr, false},
    };
    QMap<CJsonApi::ContextMenuAction, CShellMenuItem> items;
    for (const Row &row : s_ShellMenuRows) {
        CShellMenuItem item;
        item.m_Action = row.action;
        // The context must be the same "CJsonApi" as in the table's markers, or the lookup finds
        // nothing and returns the source text.
        item.m_Text = QCoreApplication::translate("CJsonApi", row.text, row.disambiguation);
        if (row.submenu)
            item.m_Submenu = QCoreApplication::translate("CJsonApi", row.submenu);
        item.m_Interactive = row.interactive;
        items.insert(row.action, item);
    }
    return items;
}

// Collects the keys of the rows whose last column is false, for example PublishFile and LockFile,
// so the table stays the one place where this property is set.
QSet<CJsonApi::ContextMenuAction> shellMenuBuildNonInteractive()
{
    QSet<CJsonApi::ContextMenuAction> actions;
    // Binding a reference is enough here, because items() returns a static map that outlives this
    // call.
    const QMap<CJsonApi::ContextMenuAction, CShellMenuItem> &all = CShellMenuItem::items();
    for (auto it = all.constBegin(); it != all.constEnd(); ++it) {
        if (!it.value().m_Interactive)
            actions.insert(it.key());
    }
    return actions;
}

} // namespace

const QMap<CJsonApi::ContextMenuAction, CShellMenuItem> &CShellMenuItem::items()
{
    // C++ initialises a local static once, and threads that arrive during the first call wait for
    // it to finish. Later calls only return the reference.
    static const QMap<CJsonApi::ContextMenuAction, CShellMenuItem> s_Items = shellMenuBuildItems();
    return s_Items;
}

const QSet<CJsonApi::ContextMenuAction> &CShellMenuItem::nonInteractiveMenuItems()
{
    // The initialiser calls items(), which may run its own first build at this point. That build
    // must not call back into this function, or the initialisation would wait on itself.
    static const QSet<CJsonApi::ContextMenuAction> s_NonInteractive = shellMenuBuildNonInteractive();
    return s_NonInteractive;
}

// Depends on nothing but its arguments and does not check whether the action is in the table;
// toVariant() does that first.
bool CShellMenuItem::isVisible(CJsonApi::ContextMenuAction action, bool isDaemon, bool isWebGuiClient)
{
    switch (action) {
    // Views of a desktop GUI of its own: only without daemon and web GUI.
    case CJsonApi::ShowFileVersions:
    case CJsonApi::ShowFileActivities:
    case CJsonApi::PublishFile:
    case CJsonApi::ShowSpaceActivities:
    case CJsonApi::CreateInbox:
    case CJsonApi::UpdateInbox:
        return !isDaemon && !isWebGuiClient;
    // These need only a process that is not a daemon; isWebGuiClient makes no difference to them.
    case CJsonApi::CreateSpace:
    case CJsonApi::ConvertToSpace:
    case CJsonApi::InviteMember:
    case CJsonApi::ShowFileInfo:
    case CJsonApi::ShowSpaceInfo:
    case CJsonApi::ShowFileComments:
    case CJsonApi::ShowInvitations:
        return !isDaemon;
    // The counterpart of ShowSpaceActivities: without a daemon exactly one of the two is visible,
    // this one for a web GUI client and the other for the desktop GUI.
    case CJsonApi::ShowActivities:
        return !isDaemon && isWebGuiClient;
    // Actions not named above, such as LockFile or CopyPublicUrl, are shown under all run flags, a
    // daemon included. A new action that needs a GUI must get its own case.
    default:
        return true;
    }
}

QVariantList CShellMenuItem::toVariant(QList<CJsonApi::ContextMenuAction> const &actions)
{
    CSettings *settings = CKernel::sSettings();
    // Without settings both flags are false, which isVisible() treats like the desktop GUI.
    const bool daemon = settings && settings->isDaemon();
    const bool webGuiClient = settings && settings->isWebGuiClient();
    const QMap<CJsonApi::ContextMenuAction, CShellMenuItem> &all = items();
    QVariantList list;
    for (const CJsonApi::ContextMenuAction action : actions) {
        const auto it = all.constFind(action);
        // Unknown and hidden actions are skipped without a placeholder, so the result can be
        // shorter than the input. An action listed twice appears twice.
        if (it == all.constEnd() || !isVisible(action, daemon, webGuiClient))
            continue;
        QVariantMap entry;
        // The enum's number goes out as the id, so renumbering ContextMenuAction changes what the
        // receiver sees.
        entry.insert(QStringLiteral("id"), int(action));
        entry.insert(QStringLiteral("text"), it->m_Text);
        if (!it->m_Submenu.isEmpty())
            entry.insert(QStringLiteral("submenu"), it->m_Submenu);
        list.append(entry);
    }
    return list;
}
