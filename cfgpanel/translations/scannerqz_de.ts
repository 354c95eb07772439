<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE" sourcelanguage="en_US">
<context>
    <name>RBScannerQTModule</name>
    <message>
        <source>Error Occurred</source>
        <translation>Fehler aufgetreten</translation>
    </message>
    <message>
        <source>If the scanner's firmware version is out of date, click this button to update the scanner</source>
        <translation>Ist die Firmware des Scanners veraltet, klicken Sie auf diese Schaltfläche, um den Scanner zu aktualisieren</translation>
    </message>
    <message>
        <source>Input the number of minutes you want the scanner to wait before it goes into sleep mode</source>
        <translation>Geben Sie ein, wie viele Minuten der Scanner warten soll, bevor er in den Ruhemodus wechselt</translation>
    </message>
    <message>
        <source>Input the number of minutes you want the scanner to wait before it turns itself off</source>
        <translation>Geben Sie ein, wie viele Minuten der Scanner warten soll, bevor er sich ausschaltet</translation>
    </message>
    <message>
        <source>Never</source>
        <translation>Nie</translation>
    </message>
    <message>
        <source>This user&apos;s share of the scanner host is used up. Close other scanning applications of this user and try again.</source>
        <translation>Der Anteil dieses Benutzers am Scanner-Host ist aufgebraucht. Schließen Sie andere Scan-Anwendungen dieses Benutzers und versuchen Sie es erneut.</translation>
    </message>
    <message>
        <source>The scanner host holds too many connections. Try again when other applications have finished.</source>
        <translation>Der Scanner-Host hält zu viele Verbindungen. Versuchen Sie es erneut, wenn andere Anwendungen fertig sind.</translation>
    </message>
    <message>
        <source>The scanner host went away during the change. The scanner may have taken it; open the panel again to see.</source>
        <translation>Der Scanner-Host wurde während der Änderung beendet. Der Scanner hat sie möglicherweise übernommen; öffnen Sie das Bedienfeld erneut, um es zu prüfen.</translation>
    </message>
    <message>
        <source>No connection with device</source>
        <translation>Keine Verbindung zum Gerät</translation>
    </message>
    <message>
        <source>Reset the scan count back to 0 after the pad has been replaced</source>
        <translation>Setzen Sie den Scanzähler nach dem Austausch des Pads auf 0 zurück</translation>
    </message>
    <message>
        <source>Reset the scan count back to 0 after the rollers have been replaced</source>
        <translation>Setzen Sie den Scanzähler nach dem Austausch der Rollen auf 0 zurück</translation>
    </message>
    <message>
        <source>Reset the scan count to zero</source>
        <translation>Scanzähler auf null zurücksetzen</translation>
    </message>
    <message>
        <source>Reset to the default power off timeout</source>
        <translation>Auf die Standardzeit bis zum Ausschalten zurücksetzen</translation>
    </message>
    <message>
        <source>Reset to the default sleep mode timeout</source>
        <translation>Auf die Standardzeit bis zum Ruhemodus zurücksetzen</translation>
    </message>
    <message>
        <source>Save any changes in the power off field</source>
        <translation>Änderungen im Feld für das Ausschalten speichern</translation>
    </message>
    <message>
        <source>Save any changes in the sleep mode field</source>
        <translation>Änderungen im Feld für den Ruhemodus speichern</translation>
    </message>
    <message>
        <source>Set scanner to low power now</source>
        <translation>Scanner jetzt in den Energiesparmodus versetzen</translation>
    </message>
    <message>
        <source>The scanner is in use by another application.</source>
        <translation>Der Scanner wird von einer anderen Anwendung verwendet.</translation>
    </message>
    <message>
        <source>This value cannot be adjusted</source>
        <translation>Dieser Wert kann nicht angepasst werden</translation>
    </message>
    <message>
        <source>This value cannot be reset</source>
        <translation>Dieser Wert kann nicht zurückgesetzt werden</translation>
    </message>
    <message>
        <source>This value cannot be set</source>
        <translation>Dieser Wert kann nicht festgelegt werden</translation>
    </message>
    <message>
        <source>Wake scanner from low power now</source>
        <translation>Scanner jetzt aus dem Energiesparmodus wecken</translation>
    </message>
    <message>
        <source>You need administrative privileges to reset this counter</source>
        <translation>Zum Zurücksetzen dieses Zählers sind Administratorrechte erforderlich</translation>
    </message>
    <message>
        <source>You need administrative privileges to update scanner firmware</source>
        <translation>Zum Aktualisieren der Scanner-Firmware sind Administratorrechte erforderlich</translation>
    </message>
    <message>
        <source>The scanner accepts %1 to %2 minutes, in steps of %3.</source>
        <translation>Der Scanner akzeptiert %1 bis %2 Minuten in Schritten von %3.</translation>
    </message>
    <message>
        <source>The scanner did not accept the new setting.</source>
        <translation>Der Scanner hat die neue Einstellung nicht übernommen.</translation>
    </message>
    <message>
        <source>The scanner did not accept the request.</source>
        <translation>Der Scanner hat die Anforderung nicht angenommen.</translation>
    </message>
    <message>
        <source>An update of the scanner's firmware is running.</source>
        <translation>Eine Aktualisierung der Scanner-Firmware läuft.</translation>
    </message>
    <message>
        <source>The firmware updater could not be started.</source>
        <translation>Das Firmware-Aktualisierungsprogramm konnte nicht gestartet werden.</translation>
    </message>
    <message>
        <source>The firmware update failed.</source>
        <translation>Die Firmware-Aktualisierung ist fehlgeschlagen.</translation>
    </message>
    <message>
        <source>The firmware updater is still running.</source>
        <translation>Das Firmware-Aktualisierungsprogramm läuft noch.</translation>
    </message>
</context>
<context>
    <name>RBScannerQTModuleConfigPanel</name>
    <message>
        <source>Firmware version:</source>
        <translation>Firmware-Version:</translation>
    </message>
    <message>
        <source>Serial number:</source>
        <translation>Seriennummer:</translation>
    </message>
    <message>
        <source>LLD version:</source>
        <translation>LLD-Version:</translation>
    </message>
    <message>
        <source>Driver version:</source>
        <translation>Treiberversion:</translation>
    </message>
    <message>
        <source>First scan on:</source>
        <translation>Erster Scan am:</translation>
    </message>
    <message>
        <source>&amp;Sleep mode:</source>
        <translation>&amp;Ruhemodus:</translation>
    </message>
    <message>
        <source> minute(s)</source>
        <translation> Minute(n)</translation>
    </message>
    <message>
        <source>&amp;Power off:</source>
        <translation>&amp;Ausschalten:</translation>
    </message>
    <message>
        <source>Pad scan:</source>
        <translation>Pad-Scans:</translation>
    </message>
    <message>
        <source>Roller scan:</source>
        <translation>Rollen-Scans:</translation>
    </message>
    <message>
        <source>Total number of pages scanned:</source>
        <translation>Gesamtzahl gescannter Seiten:</translation>
    </message>
    <message>
        <source>From ADF (simplex):</source>
        <translation>Aus ADF (einseitig):</translation>
    </message>
    <message>
        <source>From ADF (duplex):</source>
        <translation>Aus ADF (beidseitig):</translation>
    </message>
    <message>
        <source>Jam:</source>
        <translation>Papierstau:</translation>
    </message>
    <message>
        <source>Check for &amp;firmware update</source>
        <translation>Nach &amp;Firmware-Update suchen</translation>
    </message>
    <message>
        <source>Update</source>
        <translation>Aktualisieren</translation>
    </message>
    <message>
        <source>Power settings</source>
        <translation>Energieeinstellungen</translation>
    </message>
    <message>
        <source>Turn lamp o&amp;ff</source>
        <translation>Lampe a&amp;usschalten</translation>
    </message>
    <message>
        <source>Turn lamp o&amp;n</source>
        <translation>Lampe &amp;einschalten</translation>
    </message>
    <message>
        <source>Reset device</source>
        <translation>Gerät zurücksetzen</translation>
    </message>
</context>
</TS>
