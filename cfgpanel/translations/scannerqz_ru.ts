<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ru_RU" sourcelanguage="en_US">
<context>
    <name>RBScannerQTModule</name>
    <message>
        <source>Error Occurred</source>
        <translation>Произошла ошибка</translation>
    </message>
    <message>
        <source>If the scanner's firmware version is out of date, click this button to update the scanner</source>
        <translation>Если версия микропрограммы сканера устарела, нажмите эту кнопку, чтобы обновить сканер</translation>
    </message>
    <message>
        <source>Input the number of minutes you want the scanner to wait before it goes into sleep mode</source>
        <translation>Введите число минут, по истечении которых сканер перейдёт в спящий режим</translation>
    </message>
    <message>
        <source>Input the number of minutes you want the scanner to wait before it turns itself off</source>
        <translation>Введите число минут, по истечении которых сканер выключится</translation>
    </message>
    <message>
        <source>Never</source>
        <translation>Никогда</translation>
    </message>
    <message>
        <source>This user&apos;s share of the scanner host is used up. Close other scanning applications of this user and try again.</source>
        <translation>Доля этого пользователя в службе сканера исчерпана. Закройте другие приложения сканирования этого пользователя и повторите попытку.</translation>
    </message>
    <message>
        <source>The scanner host holds too many connections. Try again when other applications have finished.</source>
        <translation>Служба сканера держит слишком много подключений. Повторите попытку, когда другие приложения завершат работу.</translation>
    </message>
    <message>
        <source>The scanner host went away during the change. The scanner may have taken it; open the panel again to see.</source>
        <translation>Служба сканера завершилась во время изменения. Сканер мог его принять; откройте панель снова, чтобы проверить.</translation>
    </message>
    <message>
        <source>No connection with device</source>
        <translation>Нет связи с устройством</translation>
    </message>
    <message>
        <source>Reset the scan count back to 0 after the pad has been replaced</source>
        <translation>Сбросьте счётчик сканирований в 0 после замены прижимной пластины</translation>
    </message>
    <message>
        <source>Reset the scan count back to 0 after the rollers have been replaced</source>
        <translation>Сбросьте счётчик сканирований в 0 после замены роликов</translation>
    </message>
    <message>
        <source>Reset the scan count to zero</source>
        <translation>Сбросить счётчик сканирований</translation>
    </message>
    <message>
        <source>Reset to the default power off timeout</source>
        <translation>Восстановить время до выключения по умолчанию</translation>
    </message>
    <message>
        <source>Reset to the default sleep mode timeout</source>
        <translation>Восстановить время до спящего режима по умолчанию</translation>
    </message>
    <message>
        <source>Save any changes in the power off field</source>
        <translation>Сохранить изменения в поле выключения</translation>
    </message>
    <message>
        <source>Save any changes in the sleep mode field</source>
        <translation>Сохранить изменения в поле спящего режима</translation>
    </message>
    <message>
        <source>Set scanner to low power now</source>
        <translation>Перевести сканер в режим энергосбережения</translation>
    </message>
    <message>
        <source>The scanner is in use by another application.</source>
        <translation>Сканер используется другим приложением.</translation>
    </message>
    <message>
        <source>This value cannot be adjusted</source>
        <translation>Это значение нельзя изменить</translation>
    </message>
    <message>
        <source>This value cannot be reset</source>
        <translation>Это значение нельзя сбросить</translation>
    </message>
    <message>
        <source>This value cannot be set</source>
        <translation>Это значение нельзя задать</translation>
    </message>
    <message>
        <source>Wake scanner from low power now</source>
        <translation>Вывести сканер из режима энергосбережения</translation>
    </message>
    <message>
        <source>You need administrative privileges to reset this counter</source>
        <translation>Для сброса этого счётчика нужны права администратора</translation>
    </message>
    <message>
        <source>You need administrative privileges to update scanner firmware</source>
        <translation>Для обновления микропрограммы сканера нужны права администратора</translation>
    </message>
    <message>
        <source>The scanner accepts %1 to %2 minutes, in steps of %3.</source>
        <translation>Сканер принимает от %1 до %2 минут с шагом %3.</translation>
    </message>
    <message>
        <source>The scanner did not accept the new setting.</source>
        <translation>Сканер не принял новую настройку.</translation>
    </message>
    <message>
        <source>The scanner did not accept the request.</source>
        <translation>Сканер не принял запрос.</translation>
    </message>
    <message>
        <source>An update of the scanner's firmware is running.</source>
        <translation>Выполняется обновление микропрограммы сканера.</translation>
    </message>
    <message>
        <source>The firmware updater could not be started.</source>
        <translation>Не удалось запустить программу обновления микропрограммы.</translation>
    </message>
    <message>
        <source>The firmware update failed.</source>
        <translation>Не удалось обновить микропрограмму.</translation>
    </message>
    <message>
        <source>The firmware updater is still running.</source>
        <translation>Программа обновления микропрограммы всё ещё работает.</translation>
    </message>
</context>
<context>
    <name>RBScannerQTModuleConfigPanel</name>
    <message>
        <source>Firmware version:</source>
        <translation>Версия микропрограммы:</translation>
    </message>
    <message>
        <source>Serial number:</source>
        <translation>Серийный номер:</translation>
    </message>
    <message>
        <source>LLD version:</source>
        <translation>Версия LLD:</translation>
    </message>
    <message>
        <source>Driver version:</source>
        <translation>Версия драйвера:</translation>
    </message>
    <message>
        <source>First scan on:</source>
        <translation>Первое сканирование:</translation>
    </message>
    <message>
        <source>&amp;Sleep mode:</source>
        <translation>&amp;Спящий режим:</translation>
    </message>
    <message>
        <source> minute(s)</source>
        <translation> мин.</translation>
    </message>
    <message>
        <source>&amp;Power off:</source>
        <translation>&amp;Выключение:</translation>
    </message>
    <message>
        <source>Pad scan:</source>
        <translation>Сканирований пластины:</translation>
    </message>
    <message>
        <source>Roller scan:</source>
        <translation>Сканирований роликов:</translation>
    </message>
    <message>
        <source>Total number of pages scanned:</source>
        <translation>Всего отсканировано страниц:</translation>
    </message>
    <message>
        <source>From ADF (simplex):</source>
        <translation>Из АПД (одностор.):</translation>
    </message>
    <message>
        <source>From ADF (duplex):</source>
        <translation>Из АПД (двустор.):</translation>
    </message>
    <message>
        <source>Jam:</source>
        <translation>Замятий:</translation>
    </message>
    <message>
        <source>Check for &amp;firmware update</source>
        <translation>Проверять обновление &amp;микропрограммы</translation>
    </message>
    <message>
        <source>Update</source>
        <translation>Обновить</translation>
    </message>
    <message>
        <source>Power settings</source>
        <translation>Параметры питания</translation>
    </message>
    <message>
        <source>Turn lamp o&amp;ff</source>
        <translation>В&amp;ыключить лампу</translation>
    </message>
    <message>
        <source>Turn lamp o&amp;n</source>
        <translation>&amp;Включить лампу</translation>
    </message>
    <message>
        <source>Reset device</source>
        <translation>Сбросить устройство</translation>
    </message>
</context>
</TS>
