<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="es_ES" sourcelanguage="en_US">
<context>
    <name>RBScannerQTModule</name>
    <message>
        <source>Error Occurred</source>
        <translation>Se ha producido un error</translation>
    </message>
    <message>
        <source>If the scanner's firmware version is out of date, click this button to update the scanner</source>
        <translation>Si la versión del firmware del escáner está obsoleta, haga clic en este botón para actualizar el escáner</translation>
    </message>
    <message>
        <source>Input the number of minutes you want the scanner to wait before it goes into sleep mode</source>
        <translation>Introduzca los minutos que desea que el escáner espere antes de pasar al modo de reposo</translation>
    </message>
    <message>
        <source>Input the number of minutes you want the scanner to wait before it turns itself off</source>
        <translation>Introduzca los minutos que desea que el escáner espere antes de apagarse</translation>
    </message>
    <message>
        <source>Never</source>
        <translation>Nunca</translation>
    </message>
    <message>
        <source>This user&apos;s share of the scanner host is used up. Close other scanning applications of this user and try again.</source>
        <translation>La parte de este usuario en el host del escáner está agotada. Cierre otras aplicaciones de escaneo de este usuario e inténtelo de nuevo.</translation>
    </message>
    <message>
        <source>The scanner host holds too many connections. Try again when other applications have finished.</source>
        <translation>El host del escáner mantiene demasiadas conexiones. Inténtelo de nuevo cuando otras aplicaciones hayan terminado.</translation>
    </message>
    <message>
        <source>The scanner host went away during the change. The scanner may have taken it; open the panel again to see.</source>
        <translation>El host del escáner se cerró durante el cambio. Es posible que el escáner lo haya aplicado; vuelva a abrir el panel para comprobarlo.</translation>
    </message>
    <message>
        <source>No connection with device</source>
        <translation>No hay conexión con el dispositivo</translation>
    </message>
    <message>
        <source>Reset the scan count back to 0 after the pad has been replaced</source>
        <translation>Restablezca a 0 el contador de escaneos después de sustituir la almohadilla</translation>
    </message>
    <message>
        <source>Reset the scan count back to 0 after the rollers have been replaced</source>
        <translation>Restablezca a 0 el contador de escaneos después de sustituir los rodillos</translation>
    </message>
    <message>
        <source>Reset the scan count to zero</source>
        <translation>Restablecer a cero el contador de escaneos</translation>
    </message>
    <message>
        <source>Reset to the default power off timeout</source>
        <translation>Restablecer el tiempo de apagado predeterminado</translation>
    </message>
    <message>
        <source>Reset to the default sleep mode timeout</source>
        <translation>Restablecer el tiempo de reposo predeterminado</translation>
    </message>
    <message>
        <source>Save any changes in the power off field</source>
        <translation>Guardar los cambios del campo de apagado</translation>
    </message>
    <message>
        <source>Save any changes in the sleep mode field</source>
        <translation>Guardar los cambios del campo de reposo</translation>
    </message>
    <message>
        <source>Set scanner to low power now</source>
        <translation>Poner el escáner en bajo consumo ahora</translation>
    </message>
    <message>
        <source>The scanner is in use by another application.</source>
        <translation>Otra aplicación está utilizando el escáner.</translation>
    </message>
    <message>
        <source>This value cannot be adjusted</source>
        <translation>Este valor no se puede ajustar</translation>
    </message>
    <message>
        <source>This value cannot be reset</source>
        <translation>Este valor no se puede restablecer</translation>
    </message>
    <message>
        <source>This value cannot be set</source>
        <translation>Este valor no se puede establecer</translation>
    </message>
    <message>
        <source>Wake scanner from low power now</source>
        <translation>Reactivar ahora el escáner del bajo consumo</translation>
    </message>
    <message>
        <source>You need administrative privileges to reset this counter</source>
        <translation>Necesita privilegios de administrador para restablecer este contador</translation>
    </message>
    <message>
        <source>You need administrative privileges to update scanner firmware</source>
        <translation>Necesita privilegios de administrador para actualizar el firmware del escáner</translation>
    </message>
    <message>
        <source>The scanner accepts %1 to %2 minutes, in steps of %3.</source>
        <translation>El escáner acepta de %1 a %2 minutos, en pasos de %3.</translation>
    </message>
    <message>
        <source>The scanner did not accept the new setting.</source>
        <translation>El escáner no aceptó el nuevo ajuste.</translation>
    </message>
    <message>
        <source>The scanner did not accept the request.</source>
        <translation>El escáner no aceptó la solicitud.</translation>
    </message>
    <message>
        <source>An update of the scanner's firmware is running.</source>
        <translation>Se está actualizando el firmware del escáner.</translation>
    </message>
    <message>
        <source>The firmware updater could not be started.</source>
        <translation>No se pudo iniciar el actualizador de firmware.</translation>
    </message>
    <message>
        <source>The firmware update failed.</source>
        <translation>La actualización del firmware ha fallado.</translation>
    </message>
    <message>
        <source>The firmware updater is still running.</source>
        <translation>El actualizador de firmware sigue en ejecución.</translation>
    </message>
</context>
<context>
    <name>RBScannerQTModuleConfigPanel</name>
    <message>
        <source>Firmware version:</source>
        <translation>Versión de firmware:</translation>
    </message>
    <message>
        <source>Serial number:</source>
        <translation>Número de serie:</translation>
    </message>
    <message>
        <source>LLD version:</source>
        <translation>Versión de LLD:</translation>
    </message>
    <message>
        <source>Driver version:</source>
        <translation>Versión del controlador:</translation>
    </message>
    <message>
        <source>First scan on:</source>
        <translation>Primer escaneo el:</translation>
    </message>
    <message>
        <source>&amp;Sleep mode:</source>
        <translation>Modo de &amp;reposo:</translation>
    </message>
    <message>
        <source> minute(s)</source>
        <translation> minuto(s)</translation>
    </message>
    <message>
        <source>&amp;Power off:</source>
        <translation>&amp;Apagado:</translation>
    </message>
    <message>
        <source>Pad scan:</source>
        <translation>Escaneos de almohadilla:</translation>
    </message>
    <message>
        <source>Roller scan:</source>
        <translation>Escaneos de rodillo:</translation>
    </message>
    <message>
        <source>Total number of pages scanned:</source>
        <translation>Número total de páginas escaneadas:</translation>
    </message>
    <message>
        <source>From ADF (simplex):</source>
        <translation>Desde ADF (una cara):</translation>
    </message>
    <message>
        <source>From ADF (duplex):</source>
        <translation>Desde ADF (doble cara):</translation>
    </message>
    <message>
        <source>Jam:</source>
        <translation>Atascos:</translation>
    </message>
    <message>
        <source>Check for &amp;firmware update</source>
        <translation>Buscar actualización de &amp;firmware</translation>
    </message>
    <message>
        <source>Update</source>
        <translation>Actualizar</translation>
    </message>
    <message>
        <source>Power settings</source>
        <translation>Configuración de energía</translation>
    </message>
    <message>
        <source>Turn lamp o&amp;ff</source>
        <translation>&amp;Apagar lámpara</translation>
    </message>
    <message>
        <source>Turn lamp o&amp;n</source>
        <translation>&amp;Encender lámpara</translation>
    </message>
    <message>
        <source>Reset device</source>
        <translation>Restablecer dispositivo</translation>
    </message>
</context>
</TS>
