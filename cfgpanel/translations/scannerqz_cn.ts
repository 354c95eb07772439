<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN" sourcelanguage="en_US">
<context>
    <name>RBScannerQTModule</name>
    <message>
        <source>Error Occurred</source>
        <translation>发生错误</translation>
    </message>
    <message>
        <source>If the scanner's firmware version is out of date, click this button to update the scanner</source>
        <translation>如果扫描仪的固件版本已过时，请单击此按钮更新扫描仪</translation>
    </message>
    <message>
        <source>Input the number of minutes you want the scanner to wait before it goes into sleep mode</source>
        <translation>输入扫描仪进入睡眠模式前等待的分钟数</translation>
    </message>
    <message>
        <source>Input the number of minutes you want the scanner to wait before it turns itself off</source>
        <translation>输入扫描仪自动关机前等待的分钟数</translation>
    </message>
    <message>
        <source>Never</source>
        <translation>从不</translation>
    </message>
    <message>
        <source>This user&apos;s share of the scanner host is used up. Close other scanning applications of this user and try again.</source>
        <translation>此用户在扫描仪主机上的配额已用完。请关闭此用户的其他扫描应用程序，然后重试。</translation>
    </message>
    <message>
        <source>The scanner host holds too many connections. Try again when other applications have finished.</source>
        <translation>扫描仪主机的连接过多。请在其他应用程序结束后重试。</translation>
    </message>
    <message>
        <source>The scanner host went away during the change. The scanner may have taken it; open the panel again to see.</source>
        <translation>扫描仪主机在更改期间退出。扫描仪可能已接受该更改；请重新打开面板查看。</translation>
    </message>
    <message>
        <source>No connection with device</source>
        <translation>未与设备连接</translation>
    </message>
    <message>
        <source>Reset the scan count back to 0 after the pad has been replaced</source>
        <translation>更换分纸垫后将扫描计数重置为 0</translation>
    </message>
    <message>
        <source>Reset the scan count back to 0 after the rollers have been replaced</source>
        <translation>更换滚轮后将扫描计数重置为 0</translation>
    </message>
    <message>
        <source>Reset the scan count to zero</source>
        <translation>将扫描计数重置为零</translation>
    </message>
    <message>
        <source>Reset to the default power off timeout</source>
        <translation>重置为默认关机超时</translation>
    </message>
    <message>
        <source>Reset to the default sleep mode timeout</source>
        <translation>重置为默认睡眠模式超时</translation>
    </message>
    <message>
        <source>Save any changes in the power off field</source>
        <translation>保存关机字段中的更改</translation>
    </message>
    <message>
        <source>Save any changes in the sleep mode field</source>
        <translation>保存睡眠模式字段中的更改</translation>
    </message>
    <message>
        <source>Set scanner to low power now</source>
        <translation>立即将扫描仪设为低功耗</translation>
    </message>
    <message>
        <source>The scanner is in use by another application.</source>
        <translation>扫描仪正被其他应用程序使用。</translation>
    </message>
    <message>
        <source>This value cannot be adjusted</source>
        <translation>此值无法调整</translation>
    </message>
    <message>
        <source>This value cannot be reset</source>
        <translation>此值无法重置</translation>
    </message>
    <message>
        <source>This value cannot be set</source>
        <translation>此值无法设置</translation>
    </message>
    <message>
        <source>Wake scanner from low power now</source>
        <translation>立即将扫描仪从低功耗唤醒</translation>
    </message>
    <message>
        <source>You need administrative privileges to reset this counter</source>
        <translation>需要管理员权限才能重置此计数器</translation>
    </message>
    <message>
        <source>You need administrative privileges to update scanner firmware</source>
        <translation>需要管理员权限才能更新扫描仪固件</translation>
    </message>
    <message>
        <source>The scanner accepts %1 to %2 minutes, in steps of %3.</source>
        <translation>扫描仪接受 %1 到 %2 分钟，步长为 %3。</translation>
    </message>
    <message>
        <source>The scanner did not accept the new setting.</source>
        <translation>扫描仪未接受新设置。</translation>
    </message>
    <message>
        <source>The scanner did not accept the request.</source>
        <translation>扫描仪未接受该请求。</translation>
    </message>
    <message>
        <source>An update of the scanner's firmware is running.</source>
        <translation>正在更新扫描仪固件。</translation>
    </message>
    <message>
        <source>The firmware updater could not be started.</source>
        <translation>无法启动固件更新程序。</translation>
    </message>
    <message>
        <source>The firmware update failed.</source>
        <translation>固件更新失败。</translation>
    </message>
    <message>
        <source>The firmware updater is still running.</source>
        <translation>固件更新程序仍在运行。</translation>
    </message>
</context>
<context>
    <name>RBScannerQTModuleConfigPanel</name>
    <message>
        <source>Firmware version:</source>
        <translation>固件版本：</translation>
    </message>
    <message>
        <source>Serial number:</source>
        <translation>序列号：</translation>
    </message>
    <message>
        <source>LLD version:</source>
        <translation>LLD 版本：</translation>
    </message>
    <message>
        <source>Driver version:</source>
        <translation>驱动程序版本：</translation>
    </message>
    <message>
        <source>First scan on:</source>
        <translation>首次扫描于：</translation>
    </message>
    <message>
        <source>&amp;Sleep mode:</source>
        <translation>睡眠模式(&amp;S)：</translation>
    </message>
    <message>
        <source> minute(s)</source>
        <translation> 分钟</translation>
    </message>
    <message>
        <source>&amp;Power off:</source>
        <translation>关机(&amp;P)：</translation>
    </message>
    <message>
        <source>Pad scan:</source>
        <translation>分纸垫扫描：</translation>
    </message>
    <message>
        <source>Roller scan:</source>
        <translation>滚轮扫描：</translation>
    </message>
    <message>
        <source>Total number of pages scanned:</source>
        <translation>扫描的总页数：</translation>
    </message>
    <message>
        <source>From ADF (simplex):</source>
        <translation>来自 ADF（单面）：</translation>
    </message>
    <message>
        <source>From ADF (duplex):</source>
        <translation>来自 ADF（双面）：</translation>
    </message>
    <message>
        <source>Jam:</source>
        <translation>卡纸：</translation>
    </message>
    <message>
        <source>Check for &amp;firmware update</source>
        <translation>检查固件更新(&amp;F)</translation>
    </message>
    <message>
        <source>Update</source>
        <translation>更新</translation>
    </message>
    <message>
        <source>Power settings</source>
        <translation>电源设置</translation>
    </message>
    <message>
        <source>Turn lamp o&amp;ff</source>
        <translation>关闭灯管(&amp;F)</translation>
    </message>
    <message>
        <source>Turn lamp o&amp;n</source>
        <translation>打开灯管(&amp;N)</translation>
    </message>
    <message>
        <source>Reset device</source>
        <translation>重置设备</translation>
    </message>
</context>
</TS>
