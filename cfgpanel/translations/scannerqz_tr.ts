<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="tr_TR" sourcelanguage="en_US">
<context>
    <name>RBScannerQTModule</name>
    <message>
        <source>Error Occurred</source>
        <translation>Hata oluştu</translation>
    </message>
    <message>
        <source>If the scanner's firmware version is out of date, click this button to update the scanner</source>
        <translation>Tarayıcının ürün yazılımı sürümü eskiyse tarayıcıyı güncellemek için bu düğmeye tıklayın</translation>
    </message>
    <message>
        <source>Input the number of minutes you want the scanner to wait before it goes into sleep mode</source>
        <translation>Tarayıcının uyku moduna geçmeden önce kaç dakika beklemesini istediğinizi girin</translation>
    </message>
    <message>
        <source>Input the number of minutes you want the scanner to wait before it turns itself off</source>
        <translation>Tarayıcının kendini kapatmadan önce kaç dakika beklemesini istediğinizi girin</translation>
    </message>
    <message>
        <source>Never</source>
        <translation>Asla</translation>
    </message>
    <message>
        <source>This user&apos;s share of the scanner host is used up. Close other scanning applications of this user and try again.</source>
        <translation>Bu kullanıcının tarayıcı ana bilgisayarındaki payı tükendi. Bu kullanıcının diğer tarama uygulamalarını kapatıp yeniden deneyin.</translation>
    </message>
    <message>
        <source>The scanner host holds too many connections. Try again when other applications have finished.</source>
        <translation>Tarayıcı ana bilgisayarında çok fazla bağlantı açık. Diğer uygulamalar bitince yeniden deneyin.</translation>
    </message>
    <message>
        <source>The scanner host went away during the change. The scanner may have taken it; open the panel again to see.</source>
        <translation>Tarayıcı ana bilgisayarı değişiklik sırasında kapandı. Tarayıcı değişikliği almış olabilir; görmek için paneli yeniden açın.</translation>
    </message>
    <message>
        <source>No connection with device</source>
        <translation>Cihazla bağlantı yok</translation>
    </message>
    <message>
        <source>Reset the scan count back to 0 after the pad has been replaced</source>
        <translation>Ped değiştirildikten sonra tarama sayısını 0'a sıfırlayın</translation>
    </message>
    <message>
        <source>Reset the scan count back to 0 after the rollers have been replaced</source>
        <translation>Silindirler değiştirildikten sonra tarama sayısını 0'a sıfırlayın</translation>
    </message>
    <message>
        <source>Reset the scan count to zero</source>
        <translation>Tarama sayısını sıfırla</translation>
    </message>
    <message>
        <source>Reset to the default power off timeout</source>
        <translation>Varsayılan kapanma süresine sıfırla</translation>
    </message>
    <message>
        <source>Reset to the default sleep mode timeout</source>
        <translation>Varsayılan uyku modu süresine sıfırla</translation>
    </message>
    <message>
        <source>Save any changes in the power off field</source>
        <translation>Kapanma alanındaki değişiklikleri kaydet</translation>
    </message>
    <message>
        <source>Save any changes in the sleep mode field</source>
        <translation>Uyku modu alanındaki değişiklikleri kaydet</translation>
    </message>
    <message>
        <source>Set scanner to low power now</source>
        <translation>Tarayıcıyı şimdi düşük güce al</translation>
    </message>
    <message>
        <source>The scanner is in use by another application.</source>
        <translation>Tarayıcı başka bir uygulama tarafından kullanılıyor.</translation>
    </message>
    <message>
        <source>This value cannot be adjusted</source>
        <translation>Bu değer ayarlanamaz</translation>
    </message>
    <message>
        <source>This value cannot be reset</source>
        <translation>Bu değer sıfırlanamaz</translation>
    </message>
    <message>
        <source>This value cannot be set</source>
        <translation>Bu değer ayarlanamaz</translation>
    </message>
    <message>
        <source>Wake scanner from low power now</source>
        <translation>Tarayıcıyı şimdi düşük güçten uyandır</translation>
    </message>
    <message>
        <source>You need administrative privileges to reset this counter</source>
        <translation>Bu sayacı sıfırlamak için yönetici ayrıcalıkları gerekir</translation>
    </message>
    <message>
        <source>You need administrative privileges to update scanner firmware</source>
        <translation>Tarayıcı ürün yazılımını güncellemek için yönetici ayrıcalıkları gerekir</translation>
    </message>
    <message>
        <source>The scanner accepts %1 to %2 minutes, in steps of %3.</source>
        <translation>Tarayıcı %3 dakikalık adımlarla %1 ile %2 dakika arasını kabul eder.</translation>
    </message>
    <message>
        <source>The scanner did not accept the new setting.</source>
        <translation>Tarayıcı yeni ayarı kabul etmedi.</translation>
    </message>
    <message>
        <source>The scanner did not accept the request.</source>
        <translation>Tarayıcı isteği kabul etmedi.</translation>
    </message>
    <message>
        <source>An update of the scanner's firmware is running.</source>
        <translation>Tarayıcının ürün yazılımı güncelleniyor.</translation>
    </message>
    <message>
        <source>The firmware updater could not be started.</source>
        <translation>Ürün yazılımı güncelleyicisi başlatılamadı.</translation>
    </message>
    <message>
        <source>The firmware update failed.</source>
        <translation>Ürün yazılımı güncellemesi başarısız oldu.</translation>
    </message>
    <message>
        <source>The firmware updater is still running.</source>
        <translation>Ürün yazılımı güncelleyicisi hâlâ çalışıyor.</translation>
    </message>
</context>
<context>
    <name>RBScannerQTModuleConfigPanel</name>
    <message>
        <source>Firmware version:</source>
        <translation>Ürün yazılımı sürümü:</translation>
    </message>
    <message>
        <source>Serial number:</source>
        <translation>Seri numarası:</translation>
    </message>
    <message>
        <source>LLD version:</source>
        <translation>LLD sürümü:</translation>
    </message>
    <message>
        <source>Driver version:</source>
        <translation>Sürücü sürümü:</translation>
    </message>
    <message>
        <source>First scan on:</source>
        <translation>İlk tarama tarihi:</translation>
    </message>
    <message>
        <source>&amp;Sleep mode:</source>
        <translation>&amp;Uyku modu:</translation>
    </message>
    <message>
        <source> minute(s)</source>
        <translation> dakika</translation>
    </message>
    <message>
        <source>&amp;Power off:</source>
        <translation>&amp;Kapanma:</translation>
    </message>
    <message>
        <source>Pad scan:</source>
        <translation>Ped taraması:</translation>
    </message>
    <message>
        <source>Roller scan:</source>
        <translation>Silindir taraması:</translation>
    </message>
    <message>
        <source>Total number of pages scanned:</source>
        <translation>Taranan toplam sayfa sayısı:</translation>
    </message>
    <message>
        <source>From ADF (simplex):</source>
        <translation>ADF'den (tek yüz):</translation>
    </message>
    <message>
        <source>From ADF (duplex):</source>
        <translation>ADF'den (çift yüz):</translation>
    </message>
    <message>
        <source>Jam:</source>
        <translation>Sıkışma:</translation>
    </message>
    <message>
        <source>Check for &amp;firmware update</source>
        <translation>Ürün &amp;yazılımı güncellemesini denetle</translation>
    </message>
    <message>
        <source>Update</source>
        <translation>Güncelle</translation>
    </message>
    <message>
        <source>Power settings</source>
        <translation>Güç ayarları</translation>
    </message>
    <message>
        <source>Turn lamp o&amp;ff</source>
        <translation>Lambayı &amp;kapat</translation>
    </message>
    <message>
        <source>Turn lamp o&amp;n</source>
        <translation>Lambayı &amp;aç</translation>
    </message>
    <message>
        <source>Reset device</source>
        <translation>Cihazı sıfırla</translation>
    </message>
</context>
</TS>
