<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="it_IT" sourcelanguage="en_US">
<context>
    <name>RBScannerQTModule</name>
    <message>
        <source>Error Occurred</source>
        <translation>Si è verificato un errore</translation>
    </message>
    <message>
        <source>If the scanner's firmware version is out of date, click this button to update the scanner</source>
        <translation>Se la versione del firmware dello scanner non è aggiornata, fare clic su questo pulsante per aggiornare lo scanner</translation>
    </message>
    <message>
        <source>Input the number of minutes you want the scanner to wait before it goes into sleep mode</source>
        <translation>Immettere il numero di minuti che lo scanner deve attendere prima di entrare in modalità di sospensione</translation>
    </message>
    <message>
        <source>Input the number of minutes you want the scanner to wait before it turns itself off</source>
        <translation>Immettere il numero di minuti che lo scanner deve attendere prima di spegnersi</translation>
    </message>
    <message>
        <source>Never</source>
        <translation>Mai</translation>
    </message>
    <message>
        <source>This user&apos;s share of the scanner host is used up. Close other scanning applications of this user and try again.</source>
        <translation>La quota di questo utente sull&apos;host dello scanner è esaurita. Chiudere le altre applicazioni di scansione di questo utente e riprovare.</translation>
    </message>
    <message>
        <source>The scanner host holds too many connections. Try again when other applications have finished.</source>
        <translation>L&apos;host dello scanner ha troppe connessioni aperte. Riprovare quando le altre applicazioni avranno terminato.</translation>
    </message>
    <message>
        <source>The scanner host went away during the change. The scanner may have taken it; open the panel again to see.</source>
        <translation>L&apos;host dello scanner si è chiuso durante la modifica. Lo scanner potrebbe averla applicata; riaprire il pannello per verificarlo.</translation>
    </message>
    <message>
        <source>No connection with device</source>
        <translation>Nessuna connessione con il dispositivo</translation>
    </message>
    <message>
        <source>Reset the scan count back to 0 after the pad has been replaced</source>
        <translation>Azzerare il conteggio delle scansioni dopo aver sostituito il tampone</translation>
    </message>
    <message>
        <source>Reset the scan count back to 0 after the rollers have been replaced</source>
        <translation>Azzerare il conteggio delle scansioni dopo aver sostituito i rulli</translation>
    </message>
    <message>
        <source>Reset the scan count to zero</source>
        <translation>Azzera il conteggio delle scansioni</translation>
    </message>
    <message>
        <source>Reset to the default power off timeout</source>
        <translation>Ripristina il timeout di spegnimento predefinito</translation>
    </message>
    <message>
        <source>Reset to the default sleep mode timeout</source>
        <translation>Ripristina il timeout di sospensione predefinito</translation>
    </message>
    <message>
        <source>Save any changes in the power off field</source>
        <translation>Salva le modifiche nel campo di spegnimento</translation>
    </message>
    <message>
        <source>Save any changes in the sleep mode field</source>
        <translation>Salva le modifiche nel campo di sospensione</translation>
    </message>
    <message>
        <source>Set scanner to low power now</source>
        <translation>Metti ora lo scanner in risparmio energetico</translation>
    </message>
    <message>
        <source>The scanner is in use by another application.</source>
        <translation>Lo scanner è in uso da parte di un'altra applicazione.</translation>
    </message>
    <message>
        <source>This value cannot be adjusted</source>
        <translation>Questo valore non può essere regolato</translation>
    </message>
    <message>
        <source>This value cannot be reset</source>
        <translation>Questo valore non può essere ripristinato</translation>
    </message>
    <message>
        <source>This value cannot be set</source>
        <translation>Questo valore non può essere impostato</translation>
    </message>
    <message>
        <source>Wake scanner from low power now</source>
        <translation>Riattiva ora lo scanner dal risparmio energetico</translation>
    </message>
    <message>
        <source>You need administrative privileges to reset this counter</source>
        <translation>Per azzerare questo contatore sono necessari i privilegi di amministratore</translation>
    </message>
    <message>
        <source>You need administrative privileges to update scanner firmware</source>
        <translation>Per aggiornare il firmware dello scanner sono necessari i privilegi di amministratore</translation>
    </message>
    <message>
        <source>The scanner accepts %1 to %2 minutes, in steps of %3.</source>
        <translation>Lo scanner accetta da %1 a %2 minuti, a passi di %3.</translation>
    </message>
    <message>
        <source>The scanner did not accept the new setting.</source>
        <translation>Lo scanner non ha accettato la nuova impostazione.</translation>
    </message>
    <message>
        <source>The scanner did not accept the request.</source>
        <translation>Lo scanner non ha accettato la richiesta.</translation>
    </message>
    <message>
        <source>An update of the scanner's firmware is running.</source>
        <translation>È in corso un aggiornamento del firmware dello scanner.</translation>
    </message>
    <message>
        <source>The firmware updater could not be started.</source>
        <translation>Impossibile avviare il programma di aggiornamento del firmware.</translation>
    </message>
    <message>
        <source>The firmware update failed.</source>
        <translation>L'aggiornamento del firmware non è riuscito.</translation>
    </message>
    <message>
        <source>The firmware updater is still running.</source>
        <translation>Il programma di aggiornamento del firmware è ancora in esecuzione.</translation>
    </message>
</context>
<context>
    <name>RBScannerQTModuleConfigPanel</name>
    <message>
        <source>Firmware version:</source>
        <translation>Versione firmware:</translation>
    </message>
    <message>
        <source>Serial number:</source>
        <translation>Numero di serie:</translation>
    </message>
    <message>
        <source>LLD version:</source>
        <translation>Versione LLD:</translation>
    </message>
    <message>
        <source>Driver version:</source>
        <translation>Versione driver:</translation>
    </message>
    <message>
        <source>First scan on:</source>
        <translation>Prima scansione il:</translation>
    </message>
    <message>
        <source>&amp;Sleep mode:</source>
        <translation>Modalità &amp;sospensione:</translation>
    </message>
    <message>
        <source> minute(s)</source>
        <translation> minuto/i</translation>
    </message>
    <message>
        <source>&amp;Power off:</source>
        <translation>S&amp;pegnimento:</translation>
    </message>
    <message>
        <source>Pad scan:</source>
        <translation>Scansioni tampone:</translation>
    </message>
    <message>
        <source>Roller scan:</source>
        <translation>Scansioni rulli:</translation>
    </message>
    <message>
        <source>Total number of pages scanned:</source>
        <translation>Numero totale di pagine scansionate:</translation>
    </message>
    <message>
        <source>From ADF (simplex):</source>
        <translation>Da ADF (fronte):</translation>
    </message>
    <message>
        <source>From ADF (duplex):</source>
        <translation>Da ADF (fronte/retro):</translation>
    </message>
    <message>
        <source>Jam:</source>
        <translation>Inceppamenti:</translation>
    </message>
    <message>
        <source>Check for &amp;firmware update</source>
        <translation>Verifica aggiornamenti del &amp;firmware</translation>
    </message>
    <message>
        <source>Update</source>
        <translation>Aggiorna</translation>
    </message>
    <message>
        <source>Power settings</source>
        <translation>Impostazioni di alimentazione</translation>
    </message>
    <message>
        <source>Turn lamp o&amp;ff</source>
        <translation>S&amp;pegni lampada</translation>
    </message>
    <message>
        <source>Turn lamp o&amp;n</source>
        <translation>&amp;Accendi lampada</translation>
    </message>
    <message>
        <source>Reset device</source>
        <translation>Reimposta dispositivo</translation>
    </message>
</context>
</TS>
