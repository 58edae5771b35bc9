#pragma once

// Gives the parent folder of the Spaces and each Space folder a custom icon in
// the desktop's file manager, two ways at once: the KDE ".directory" file
// inside the folder and the GNOME attribute "metadata::custom-icon" set
// through the gvfs tools. Missing gvfs tools leave only the KDE file: a tool
// is looked up on PATH first and not started at all when it is not there (a
// process is never forked just to fail its exec). Static operations, called
// on the calling thread by the Space code; the test of a decoration blocks
// for up to 30 s while gvfs-info runs.

class CPath;
class QString;

class CFolderDecoration
{
public:
    enum _DecorationType_ {
        DT_Space = 1,
        DT_ReadOnlySpace = 2,
        DT_ArchivedSpace = 3,
        DT_Meta = 4,
        DT_SpacesFolder = 5,
    };

    // The setting "enable-folder-decoration".
    static bool isEnabled();
    // The icon of the type; empty for an unknown type.
    static CPath getIconPath(_DecorationType_ type);
    static bool setDecoration(const CPath &folder, _DecorationType_ type);
    // True when no folder exists at the path.
    static bool resetDecoration(const CPath &folder);
    // The type is not looked at: any decoration counts.
    static bool isDecorated(const CPath &folder, _DecorationType_ type);

    // Called with the path of each gvfs tool just before it is started
    // (tests only; null for none). Returns the previous one.
    using ToolStartHook = void (*)(const QString &program);
    static ToolStartHook setToolStartHookForTesting(ToolStartHook hook);

private:
    static void setKdeDecoration(const CPath &folder, const CPath &icon);
    static bool resetKdeDecoration(const CPath &folder);
    static bool setGnomeDecoration(const CPath &folder, const CPath &icon);
    static bool removeDecoration(const CPath &folder);
    static CPath kdeFilePath(const CPath &folder);
};
