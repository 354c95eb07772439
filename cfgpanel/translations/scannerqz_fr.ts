<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="fr_FR" sourcelanguage="en_US">
<context>
    <name>RBScannerQTModule</name>
    <message>
        <source>Error Occurred</source>
        <translation>Une erreur s'est produite</translation>
    </message>
    <message>
        <source>If the scanner's firmware version is out of date, click this button to update the scanner</source>
        <translation>Si la version du micrologiciel du scanner est obsolète, cliquez sur ce bouton pour mettre le scanner à jour</translation>
    </message>
    <message>
        <source>Input the number of minutes you want the scanner to wait before it goes into sleep mode</source>
        <translation>Saisissez le nombre de minutes que le scanner doit attendre avant de passer en mode veille</translation>
    </message>
    <message>
        <source>Input the number of minutes you want the scanner to wait before it turns itself off</source>
        <translation>Saisissez le nombre de minutes que le scanner doit attendre avant de s'éteindre</translation>
    </message>
    <message>
        <source>Never</source>
        <translation>Jamais</translation>
    </message>
    <message>
        <source>This user&apos;s share of the scanner host is used up. Close other scanning applications of this user and try again.</source>
        <translation>La part de cet utilisateur sur l&apos;hôte du scanner est épuisée. Fermez les autres applications de numérisation de cet utilisateur et réessayez.</translation>
    </message>
    <message>
        <source>The scanner host holds too many connections. Try again when other applications have finished.</source>
        <translation>L&apos;hôte du scanner a trop de connexions ouvertes. Réessayez lorsque les autres applications auront terminé.</translation>
    </message>
    <message>
        <source>The scanner host went away during the change. The scanner may have taken it; open the panel again to see.</source>
        <translation>L&apos;hôte du scanner s&apos;est arrêté pendant la modification. Le scanner l&apos;a peut-être prise en compte ; rouvrez le panneau pour le vérifier.</translation>
    </message>
    <message>
        <source>No connection with device</source>
        <translation>Aucune connexion avec le périphérique</translation>
    </message>
    <message>
        <source>Reset the scan count back to 0 after the pad has been replaced</source>
        <translation>Remettez le compteur de numérisations à 0 après le remplacement du patin</translation>
    </message>
    <message>
        <source>Reset the scan count back to 0 after the rollers have been replaced</source>
        <translation>Remettez le compteur de numérisations à 0 après le remplacement des rouleaux</translation>
    </message>
    <message>
        <source>Reset the scan count to zero</source>
        <translation>Remettre le compteur de numérisations à zéro</translation>
    </message>
    <message>
        <source>Reset to the default power off timeout</source>
        <translation>Rétablir le délai d'extinction par défaut</translation>
    </message>
    <message>
        <source>Reset to the default sleep mode timeout</source>
        <translation>Rétablir le délai de mise en veille par défaut</translation>
    </message>
    <message>
        <source>Save any changes in the power off field</source>
        <translation>Enregistrer les modifications du champ d'extinction</translation>
    </message>
    <message>
        <source>Save any changes in the sleep mode field</source>
        <translation>Enregistrer les modifications du champ de veille</translation>
    </message>
    <message>
        <source>Set scanner to low power now</source>
        <translation>Mettre le scanner en économie d'énergie maintenant</translation>
    </message>
    <message>
        <source>The scanner is in use by another application.</source>
        <translation>Le scanner est utilisé par une autre application.</translation>
    </message>
    <message>
        <source>This value cannot be adjusted</source>
        <translation>Cette valeur ne peut pas être ajustée</translation>
    </message>
    <message>
        <source>This value cannot be reset</source>
        <translation>Cette valeur ne peut pas être réinitialisée</translation>
    </message>
    <message>
        <source>This value cannot be set</source>
        <translation>Cette valeur ne peut pas être définie</translation>
    </message>
    <message>
        <source>Wake scanner from low power now</source>
        <translation>Sortir le scanner de l'économie d'énergie maintenant</translation>
    </message>
    <message>
        <source>You need administrative privileges to reset this counter</source>
        <translation>Vous devez disposer des droits d'administrateur pour réinitialiser ce compteur</translation>
    </message>
    <message>
        <source>You need administrative privileges to update scanner firmware</source>
        <translation>Vous devez disposer des droits d'administrateur pour mettre à jour le micrologiciel du scanner</translation>
    </message>
    <message>
        <source>The scanner accepts %1 to %2 minutes, in steps of %3.</source>
        <translation>Le scanner accepte de %1 à %2 minutes, par pas de %3.</translation>
    </message>
    <message>
        <source>The scanner did not accept the new setting.</source>
        <translation>Le scanner n'a pas accepté le nouveau réglage.</translation>
    </message>
    <message>
        <source>The scanner did not accept the request.</source>
        <translation>Le scanner n'a pas accepté la demande.</translation>
    </message>
    <message>
        <source>An update of the scanner's firmware is running.</source>
        <translation>Une mise à jour du micrologiciel du scanner est en cours.</translation>
    </message>
    <message>
        <source>The firmware updater could not be started.</source>
        <translation>Impossible de démarrer le programme de mise à jour du micrologiciel.</translation>
    </message>
    <message>
        <source>The firmware update failed.</source>
        <translation>La mise à jour du micrologiciel a échoué.</translation>
    </message>
    <message>
        <source>The firmware updater is still running.</source>
        <translation>Le programme de mise à jour du micrologiciel est toujours en cours d'exécution.</translation>
    </message>
</context>
<context>
    <name>RBScannerQTModuleConfigPanel</name>
    <message>
        <source>Firmware version:</source>
        <translation>Version du micrologiciel :</translation>
    </message>
    <message>
        <source>Serial number:</source>
        <translation>Numéro de série :</translation>
    </message>
    <message>
        <source>LLD version:</source>
        <translation>Version LLD :</translation>
    </message>
    <message>
        <source>Driver version:</source>
        <translation>Version du pilote :</translation>
    </message>
    <message>
        <source>First scan on:</source>
        <translation>Première numérisation le :</translation>
    </message>
    <message>
        <source>&amp;Sleep mode:</source>
        <translation>Mode &amp;veille :</translation>
    </message>
    <message>
        <source> minute(s)</source>
        <translation> minute(s)</translation>
    </message>
    <message>
        <source>&amp;Power off:</source>
        <translation>&amp;Extinction :</translation>
    </message>
    <message>
        <source>Pad scan:</source>
        <translation>Numérisations du patin :</translation>
    </message>
    <message>
        <source>Roller scan:</source>
        <translation>Numérisations des rouleaux :</translation>
    </message>
    <message>
        <source>Total number of pages scanned:</source>
        <translation>Nombre total de pages numérisées :</translation>
    </message>
    <message>
        <source>From ADF (simplex):</source>
        <translation>Depuis le CAD (recto) :</translation>
    </message>
    <message>
        <source>From ADF (duplex):</source>
        <translation>Depuis le CAD (recto verso) :</translation>
    </message>
    <message>
        <source>Jam:</source>
        <translation>Bourrages :</translation>
    </message>
    <message>
        <source>Check for &amp;firmware update</source>
        <translation>Rechercher une mise à jour du &amp;micrologiciel</translation>
    </message>
    <message>
        <source>Update</source>
        <translation>Mettre à jour</translation>
    </message>
    <message>
        <source>Power settings</source>
        <translation>Paramètres d'alimentation</translation>
    </message>
    <message>
        <source>Turn lamp o&amp;ff</source>
        <translation>É&amp;teindre la lampe</translation>
    </message>
    <message>
        <source>Turn lamp o&amp;n</source>
        <translation>&amp;Allumer la lampe</translation>
    </message>
    <message>
        <source>Reset device</source>
        <translation>Réinitialiser le périphérique</translation>
    </message>
</context>
</TS>
