<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE">
<context>
    <name>CTranslations</name>
    <message>
        <source>English</source>
        <translation>Englisch</translation>
    </message>
    <message>
        <source>German</source>
        <translation>Deutsch</translation>
    </message>
    <message>
        <source>French</source>
        <translation>Französisch</translation>
    </message>
</context>
<context>
    <name>CTranslator</name>
    <message>
        <source>Quit %1</source>
        <translation>%1 beenden</translation>
    </message>
    <message>
        <source>Preferences...</source>
        <translation>Einstellungen...</translation>
    </message>
</context>
<context>
    <name>CSpaceManager</name>
    <message>
        <source>Delete Space</source>
        <comment>SPACEFOLDER</comment>
        <translation>Space löschen</translation>
    </message>
    <message>
        <source>Space key</source>
        <comment>OTHER</comment>
        <translation>Space-Schlüssel</translation>
    </message>
    <message numerus="yes">
        <source>%n Space(s)</source>
        <comment>SPACEFOLDER</comment>
        <translation>
            <numerusform>%n Space</numerusform>
            <numerusform>%n Spaces</numerusform>
        </translation>
    </message>
    <message>
        <source>Welcome to Kavrimond</source>
        <translation>Willkommen bei Kavrimond</translation>
    </message>
</context>
<context>
    <name>CTransferManager</name>
    <message>
        <source>Offline</source>
        <translation>Offline</translation>
    </message>
    <message>
        <source>Synchronization Off</source>
        <translation>Synchronisation aus</translation>
    </message>
    <message>
        <source>Space is Read Only</source>
        <comment>SPACEFOLDER</comment>
        <translation>Space ist schreibgeschützt</translation>
    </message>
    <message>
        <source>Automatic File Download Off</source>
        <translation>Automatischer Datei-Download aus</translation>
    </message>
    <message numerus="yes">
        <source>%n file(s) uploading.</source>
        <comment>SPACEFOLDER</comment>
        <translation>
            <numerusform>%n Datei wird hochgeladen.</numerusform>
            <numerusform>%n Dateien werden hochgeladen.</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n file(s) downloading.</source>
        <comment>SPACEFOLDER</comment>
        <translation>
            <numerusform>%n Datei wird heruntergeladen.</numerusform>
            <numerusform>%n Dateien werden heruntergeladen.</numerusform>
        </translation>
    </message>
</context>
</TS>
