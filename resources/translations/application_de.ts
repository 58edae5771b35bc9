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
</TS>
