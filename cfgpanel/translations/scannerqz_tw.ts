<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_TW" sourcelanguage="en_US">
<context>
    <name>RBScannerQTModule</name>
    <message>
        <source>Error Occurred</source>
        <translation>發生錯誤</translation>
    </message>
    <message>
        <source>If the scanner's firmware version is out of date, click this button to update the scanner</source>
        <translation>如果掃描器的韌體版本已過時，請按一下此按鈕更新掃描器</translation>
    </message>
    <message>
        <source>Input the number of minutes you want the scanner to wait before it goes into sleep mode</source>
        <translation>輸入掃描器進入睡眠模式前等待的分鐘數</translation>
    </message>
    <message>
        <source>Input the number of minutes you want the scanner to wait before it turns itself off</source>
        <translation>輸入掃描器自動關機前等待的分鐘數</translation>
    </message>
    <message>
        <source>Never</source>
        <translation>永不</translation>
    </message>
    <message>
        <source>This user&apos;s share of the scanner host is used up. Close other scanning applications of this user and try again.</source>
        <translation>此使用者在掃描器主機上的配額已用完。請關閉此使用者的其他掃描應用程式，然後再試一次。</translation>
    </message>
    <message>
        <source>The scanner host holds too many connections. Try again when other applications have finished.</source>
        <translation>掃描器主機的連線過多。請在其他應用程式結束後再試一次。</translation>
    </message>
    <message>
        <source>The scanner host went away during the change. The scanner may have taken it; open the panel again to see.</source>
        <translation>掃描器主機在變更期間結束。掃描器可能已接受該變更；請重新開啟面板查看。</translation>
    </message>
    <message>
        <source>No connection with device</source>
        <translation>未與裝置連線</translation>
    </message>
    <message>
        <source>Reset the scan count back to 0 after the pad has been replaced</source>
        <translation>更換分紙墊後將掃描計數重設為 0</translation>
    </message>
    <message>
        <source>Reset the scan count back to 0 after the rollers have been replaced</source>
        <translation>更換滾輪後將掃描計數重設為 0</translation>
    </message>
    <message>
        <source>Reset the scan count to zero</source>
        <translation>將掃描計數重設為零</translation>
    </message>
    <message>
        <source>Reset to the default power off timeout</source>
        <translation>重設為預設關機逾時</translation>
    </message>
    <message>
        <source>Reset to the default sleep mode timeout</source>
        <translation>重設為預設睡眠模式逾時</translation>
    </message>
    <message>
        <source>Save any changes in the power off field</source>
        <translation>儲存關機欄位中的變更</translation>
    </message>
    <message>
        <source>Save any changes in the sleep mode field</source>
        <translation>儲存睡眠模式欄位中的變更</translation>
    </message>
    <message>
        <source>Set scanner to low power now</source>
        <translation>立即將掃描器設為低功耗</translation>
    </message>
    <message>
        <source>The scanner is in use by another application.</source>
        <translation>掃描器正由其他應用程式使用。</translation>
    </message>
    <message>
        <source>This value cannot be adjusted</source>
        <translation>此值無法調整</translation>
    </message>
    <message>
        <source>This value cannot be reset</source>
        <translation>此值無法重設</translation>
    </message>
    <message>
        <source>This value cannot be set</source>
        <translation>此值無法設定</translation>
    </message>
    <message>
        <source>Wake scanner from low power now</source>
        <translation>立即將掃描器從低功耗喚醒</translation>
    </message>
    <message>
        <source>You need administrative privileges to reset this counter</source>
        <translation>需要系統管理員權限才能重設此計數器</translation>
    </message>
    <message>
        <source>You need administrative privileges to update scanner firmware</source>
        <translation>需要系統管理員權限才能更新掃描器韌體</translation>
    </message>
    <message>
        <source>The scanner accepts %1 to %2 minutes, in steps of %3.</source>
        <translation>掃描器接受 %1 到 %2 分鐘，間隔為 %3。</translation>
    </message>
    <message>
        <source>The scanner did not accept the new setting.</source>
        <translation>掃描器未接受新設定。</translation>
    </message>
    <message>
        <source>The scanner did not accept the request.</source>
        <translation>掃描器未接受該要求。</translation>
    </message>
    <message>
        <source>An update of the scanner's firmware is running.</source>
        <translation>正在更新掃描器韌體。</translation>
    </message>
    <message>
        <source>The firmware updater could not be started.</source>
        <translation>無法啟動韌體更新程式。</translation>
    </message>
    <message>
        <source>The firmware update failed.</source>
        <translation>韌體更新失敗。</translation>
    </message>
    <message>
        <source>The firmware updater is still running.</source>
        <translation>韌體更新程式仍在執行。</translation>
    </message>
</context>
<context>
    <name>RBScannerQTModuleConfigPanel</name>
    <message>
        <source>Firmware version:</source>
        <translation>韌體版本：</translation>
    </message>
    <message>
        <source>Serial number:</source>
        <translation>序號：</translation>
    </message>
    <message>
        <source>LLD version:</source>
        <translation>LLD 版本：</translation>
    </message>
    <message>
        <source>Driver version:</source>
        <translation>驅動程式版本：</translation>
    </message>
    <message>
        <source>First scan on:</source>
        <translation>首次掃描於：</translation>
    </message>
    <message>
        <source>&amp;Sleep mode:</source>
        <translation>睡眠模式(&amp;S)：</translation>
    </message>
    <message>
        <source> minute(s)</source>
        <translation> 分鐘</translation>
    </message>
    <message>
        <source>&amp;Power off:</source>
        <translation>關機(&amp;P)：</translation>
    </message>
    <message>
        <source>Pad scan:</source>
        <translation>分紙墊掃描：</translation>
    </message>
    <message>
        <source>Roller scan:</source>
        <translation>滾輪掃描：</translation>
    </message>
    <message>
        <source>Total number of pages scanned:</source>
        <translation>掃描的總頁數：</translation>
    </message>
    <message>
        <source>From ADF (simplex):</source>
        <translation>來自 ADF（單面）：</translation>
    </message>
    <message>
        <source>From ADF (duplex):</source>
        <translation>來自 ADF（雙面）：</translation>
    </message>
    <message>
        <source>Jam:</source>
        <translation>卡紙：</translation>
    </message>
    <message>
        <source>Check for &amp;firmware update</source>
        <translation>檢查韌體更新(&amp;F)</translation>
    </message>
    <message>
        <source>Update</source>
        <translation>更新</translation>
    </message>
    <message>
        <source>Power settings</source>
        <translation>電源設定</translation>
    </message>
    <message>
        <source>Turn lamp o&amp;ff</source>
        <translation>關閉燈管(&amp;F)</translation>
    </message>
    <message>
        <source>Turn lamp o&amp;n</source>
        <translation>開啟燈管(&amp;N)</translation>
    </message>
    <message>
        <source>Reset device</source>
        <translation>重設裝置</translation>
    </message>
</context>
</TS>
