<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="pt_BR" sourcelanguage="en_US">
<context>
    <name>CRBScannerQTModuleBase</name>
    <message>
        <source>Attention!</source>
        <translation>Atenção!</translation>
    </message>
    <message>
        <source>Default settings</source>
        <translation>Configurações padrão</translation>
    </message>
    <message>
        <source>Last used settings</source>
        <translation>Últimas configurações usadas</translation>
    </message>
    <message>
        <source>Power cycle the scanner and click OK.</source>
        <translation>Desligue e ligue o scanner e clique em OK.</translation>
    </message>
    <message>
        <source>The driver settings could not be saved to %1.</source>
        <translation>Não foi possível salvar as configurações do driver em %1.</translation>
    </message>
    <message>
        <source>Your firmware update setting could not be saved: %1</source>
        <translation>Não foi possível salvar sua configuração de atualização de firmware: %1</translation>
    </message>
    <message>
        <source>This will change WIA driver behaviour. Do you want to continue?</source>
        <translation>Isso mudará o comportamento do driver WIA. Deseja continuar?</translation>
    </message>
</context>
<context>
    <name>DriversConfig</name>
    <message>
        <source>Form</source>
        <translation>Formulário</translation>
    </message>
    <message>
        <source>General</source>
        <translation>Geral</translation>
    </message>
    <message>
        <source>Select to prevent the interface options from being changed by a user.</source>
        <translation>Selecione para impedir que um usuário altere as opções da interface.</translation>
    </message>
    <message>
        <source>Lock settings</source>
        <translation>Bloquear configurações</translation>
    </message>
    <message>
        <source>Default preset:</source>
        <translation>Predefinição padrão:</translation>
    </message>
    <message>
        <source>Select a default preset for the TWAIN interface.</source>
        <translation>Selecione uma predefinição padrão para a interface TWAIN.</translation>
    </message>
    <message>
        <source>TWAIN driver</source>
        <translation>Driver TWAIN</translation>
    </message>
    <message>
        <source>Scanning and transfer starts when the scanner detects media.</source>
        <translation>A digitalização e a transferência começam quando o scanner detecta papel.</translation>
    </message>
    <message>
        <source>Auto transfer</source>
        <translation>Transferência automática</translation>
    </message>
    <message>
        <source>The interface closes automatically when scanning is complete.</source>
        <translation>A interface fecha automaticamente quando a digitalização termina.</translation>
    </message>
    <message>
        <source>Auto close on transfer</source>
        <translation>Fechar automaticamente ao transferir</translation>
    </message>
    <message>
        <source>For use with applications that do not normally support UI-less mode.</source>
        <translation>Para aplicativos que normalmente não oferecem suporte ao modo sem interface.</translation>
    </message>
    <message>
        <source>Force UI-less</source>
        <translation>Forçar modo sem interface</translation>
    </message>
    <message>
        <source>The default preset will override any changes made by the calling application.</source>
        <translation>A predefinição padrão substituirá quaisquer alterações feitas pelo aplicativo que chama.</translation>
    </message>
    <message>
        <source>Preset overrides capabilities</source>
        <translation>A predefinição substitui os recursos</translation>
    </message>
    <message>
        <source>Prevents the driver from opening if the scanner is not connected.</source>
        <translation>Impede que o driver seja aberto se o scanner não estiver conectado.</translation>
    </message>
    <message>
        <source>Fail open if scanner not present</source>
        <translation>Falhar ao abrir se o scanner não estiver presente</translation>
    </message>
    <message>
        <source>Allows the user to specify the type of compression used.</source>
        <translation>Permite que o usuário especifique o tipo de compactação usado.</translation>
    </message>
    <message>
        <source>Enable user compression</source>
        <translation>Ativar compactação do usuário</translation>
    </message>
    <message>
        <source>Compression settings will be saved and loaded from presets and last used settings.</source>
        <translation>As configurações de compactação serão salvas e carregadas das predefinições e das últimas configurações usadas.</translation>
    </message>
    <message>
        <source>Remember compression</source>
        <translation>Lembrar compactação</translation>
    </message>
    <message>
        <source>Return default value if there is a TWCC_CAPSEQERROR error</source>
        <translation>Retornar o valor padrão se houver um erro TWCC_CAPSEQERROR</translation>
    </message>
    <message>
        <source>Suppress TWCC_CAPSEQERROR</source>
        <translation>Suprimir TWCC_CAPSEQERROR</translation>
    </message>
    <message>
        <source>Always show the TWAIN interface in front of all other open windows. </source>
        <translation>Sempre mostrar a interface TWAIN na frente de todas as outras janelas abertas. </translation>
    </message>
    <message>
        <source>Make TWAIN topmost UI</source>
        <translation>Interface TWAIN sempre visível</translation>
    </message>
    <message>
        <source>WIA driver</source>
        <translation>Driver WIA</translation>
    </message>
    <message>
        <source>Use the Microsoft WIA interface instead of the scanner's custom interface.</source>
        <translation>Usar a interface WIA da Microsoft em vez da interface personalizada do scanner.</translation>
    </message>
    <message>
        <source>Use default WIA UI</source>
        <translation>Usar interface WIA padrão</translation>
    </message>
    <message>
        <source>Select to display the scanner's custom interface in WIA 1.0 applications.</source>
        <translation>Selecione para exibir a interface personalizada do scanner em aplicativos WIA 1.0.</translation>
    </message>
    <message>
        <source>Emulate WIA 1.0</source>
        <translation>Emular WIA 1.0</translation>
    </message>
</context>
<context>
    <name>Global</name>
    <message>
        <source>Application settings</source>
        <translation>Configurações do aplicativo</translation>
    </message>
    <message>
        <source>Device settings</source>
        <translation>Configurações do dispositivo</translation>
    </message>
    <message>
        <source>Driver settings</source>
        <translation>Configurações do driver</translation>
    </message>
</context>
<context>
    <name>RBScannerQTModuleConfigPanel</name>
    <message>
        <source>Properties</source>
        <translation>Propriedades</translation>
    </message>
    <message>
        <source>This option can only be changed when the scanner properties windows are opened from the Windows Control Panel.</source>
        <translation>Esta opção só pode ser alterada quando as janelas de propriedades do scanner são abertas no Painel de Controle do Windows.</translation>
    </message>
    <message>
        <source>You need administrative privileges to change this setting.</source>
        <translation>Você precisa de privilégios de administrador para alterar esta configuração.</translation>
    </message>
</context>
</TS>
