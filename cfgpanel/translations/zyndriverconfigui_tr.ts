<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="tr_TR" sourcelanguage="en_US">
<context>
    <name>CRBScannerQTModuleBase</name>
    <message>
        <source>Attention!</source>
        <translation>Dikkat!</translation>
    </message>
    <message>
        <source>Default settings</source>
        <translation>Varsayılan ayarlar</translation>
    </message>
    <message>
        <source>Last used settings</source>
        <translation>Son kullanılan ayarlar</translation>
    </message>
    <message>
        <source>Power cycle the scanner and click OK.</source>
        <translation>Tarayıcıyı kapatıp açın ve Tamam'a tıklayın.</translation>
    </message>
    <message>
        <source>The driver settings could not be saved to %1.</source>
        <translation>Sürücü ayarları %1 konumuna kaydedilemedi.</translation>
    </message>
    <message>
        <source>Your firmware update setting could not be saved: %1</source>
        <translation>Donanım yazılımı güncelleme ayarınız kaydedilemedi: %1</translation>
    </message>
    <message>
        <source>This will change WIA driver behaviour. Do you want to continue?</source>
        <translation>Bu, WIA sürücüsünün davranışını değiştirecek. Devam etmek istiyor musunuz?</translation>
    </message>
</context>
<context>
    <name>DriversConfig</name>
    <message>
        <source>Form</source>
        <translation>Form</translation>
    </message>
    <message>
        <source>General</source>
        <translation>Genel</translation>
    </message>
    <message>
        <source>Select to prevent the interface options from being changed by a user.</source>
        <translation>Arayüz seçeneklerinin bir kullanıcı tarafından değiştirilmesini önlemek için seçin.</translation>
    </message>
    <message>
        <source>Lock settings</source>
        <translation>Ayarları kilitle</translation>
    </message>
    <message>
        <source>Default preset:</source>
        <translation>Varsayılan ön ayar:</translation>
    </message>
    <message>
        <source>Select a default preset for the TWAIN interface.</source>
        <translation>TWAIN arayüzü için varsayılan bir ön ayar seçin.</translation>
    </message>
    <message>
        <source>TWAIN driver</source>
        <translation>TWAIN sürücüsü</translation>
    </message>
    <message>
        <source>Scanning and transfer starts when the scanner detects media.</source>
        <translation>Tarayıcı belge algıladığında tarama ve aktarım başlar.</translation>
    </message>
    <message>
        <source>Auto transfer</source>
        <translation>Otomatik aktarım</translation>
    </message>
    <message>
        <source>The interface closes automatically when scanning is complete.</source>
        <translation>Tarama tamamlandığında arayüz otomatik olarak kapanır.</translation>
    </message>
    <message>
        <source>Auto close on transfer</source>
        <translation>Aktarımda otomatik kapat</translation>
    </message>
    <message>
        <source>For use with applications that do not normally support UI-less mode.</source>
        <translation>Normalde arayüzsüz modu desteklemeyen uygulamalar için.</translation>
    </message>
    <message>
        <source>Force UI-less</source>
        <translation>Arayüzsüz moda zorla</translation>
    </message>
    <message>
        <source>The default preset will override any changes made by the calling application.</source>
        <translation>Varsayılan ön ayar, çağıran uygulamanın yaptığı tüm değişiklikleri geçersiz kılar.</translation>
    </message>
    <message>
        <source>Preset overrides capabilities</source>
        <translation>Ön ayar yetenekleri geçersiz kılar</translation>
    </message>
    <message>
        <source>Prevents the driver from opening if the scanner is not connected.</source>
        <translation>Tarayıcı bağlı değilse sürücünün açılmasını engeller.</translation>
    </message>
    <message>
        <source>Fail open if scanner not present</source>
        <translation>Tarayıcı yoksa açma başarısız olsun</translation>
    </message>
    <message>
        <source>Allows the user to specify the type of compression used.</source>
        <translation>Kullanıcının kullanılan sıkıştırma türünü belirlemesine izin verir.</translation>
    </message>
    <message>
        <source>Enable user compression</source>
        <translation>Kullanıcı sıkıştırmasını etkinleştir</translation>
    </message>
    <message>
        <source>Compression settings will be saved and loaded from presets and last used settings.</source>
        <translation>Sıkıştırma ayarları ön ayarlara ve son kullanılan ayarlara kaydedilir ve oradan yüklenir.</translation>
    </message>
    <message>
        <source>Remember compression</source>
        <translation>Sıkıştırmayı hatırla</translation>
    </message>
    <message>
        <source>Return default value if there is a TWCC_CAPSEQERROR error</source>
        <translation>TWCC_CAPSEQERROR hatası olursa varsayılan değeri döndür</translation>
    </message>
    <message>
        <source>Suppress TWCC_CAPSEQERROR</source>
        <translation>TWCC_CAPSEQERROR'ı bastır</translation>
    </message>
    <message>
        <source>Always show the TWAIN interface in front of all other open windows. </source>
        <translation>TWAIN arayüzünü her zaman diğer tüm açık pencerelerin önünde göster. </translation>
    </message>
    <message>
        <source>Make TWAIN topmost UI</source>
        <translation>TWAIN arayüzünü en üstte tut</translation>
    </message>
    <message>
        <source>WIA driver</source>
        <translation>WIA sürücüsü</translation>
    </message>
    <message>
        <source>Use the Microsoft WIA interface instead of the scanner's custom interface.</source>
        <translation>Tarayıcının özel arayüzü yerine Microsoft WIA arayüzünü kullan.</translation>
    </message>
    <message>
        <source>Use default WIA UI</source>
        <translation>Varsayılan WIA arayüzünü kullan</translation>
    </message>
    <message>
        <source>Select to display the scanner's custom interface in WIA 1.0 applications.</source>
        <translation>Tarayıcının özel arayüzünü WIA 1.0 uygulamalarında göstermek için seçin.</translation>
    </message>
    <message>
        <source>Emulate WIA 1.0</source>
        <translation>WIA 1.0'ı taklit et</translation>
    </message>
</context>
<context>
    <name>Global</name>
    <message>
        <source>Application settings</source>
        <translation>Uygulama ayarları</translation>
    </message>
    <message>
        <source>Device settings</source>
        <translation>Cihaz ayarları</translation>
    </message>
    <message>
        <source>Driver settings</source>
        <translation>Sürücü ayarları</translation>
    </message>
</context>
<context>
    <name>RBScannerQTModuleConfigPanel</name>
    <message>
        <source>Properties</source>
        <translation>Özellikler</translation>
    </message>
    <message>
        <source>This option can only be changed when the scanner properties windows are opened from the Windows Control Panel.</source>
        <translation>Bu seçenek yalnızca tarayıcı özellikleri pencereleri Windows Denetim Masası'ndan açıldığında değiştirilebilir.</translation>
    </message>
    <message>
        <source>You need administrative privileges to change this setting.</source>
        <translation>Bu ayarı değiştirmek için yönetici ayrıcalıkları gerekir.</translation>
    </message>
</context>
</TS>
