<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>CSpaceManager</name>
    <message numerus="yes">
        <source>%n Space(s)</source>
        <comment>SPACEFOLDER</comment>
        <translation>
            <numerusform>%n Space</numerusform>
            <numerusform>%n Spaces</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>CTransferManager</name>
    <message numerus="yes">
        <source>%n file(s) uploading.</source>
        <comment>SPACEFOLDER</comment>
        <translation>
            <numerusform>%n file uploading.</numerusform>
            <numerusform>%n files uploading.</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n file(s) downloading.</source>
        <comment>SPACEFOLDER</comment>
        <translation>
            <numerusform>%n file downloading.</numerusform>
            <numerusform>%n files downloading.</numerusform>
        </translation>
    </message>
</context>
</TS>
