<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="pt_BR" sourcelanguage="en_US">
<context>
    <name>RBScannerQTModule</name>
    <message>
        <source>Error Occurred</source>
        <translation>Ocorreu um erro</translation>
    </message>
    <message>
        <source>If the scanner's firmware version is out of date, click this button to update the scanner</source>
        <translation>Se a versão do firmware do scanner estiver desatualizada, clique neste botão para atualizar o scanner</translation>
    </message>
    <message>
        <source>Input the number of minutes you want the scanner to wait before it goes into sleep mode</source>
        <translation>Digite o número de minutos que o scanner deve aguardar antes de entrar no modo de suspensão</translation>
    </message>
    <message>
        <source>Input the number of minutes you want the scanner to wait before it turns itself off</source>
        <translation>Digite o número de minutos que o scanner deve aguardar antes de se desligar</translation>
    </message>
    <message>
        <source>Never</source>
        <translation>Nunca</translation>
    </message>
    <message>
        <source>This user&apos;s share of the scanner host is used up. Close other scanning applications of this user and try again.</source>
        <translation>A parte deste utilizador no host do scanner está esgotada. Feche outras aplicações de digitalização deste utilizador e tente novamente.</translation>
    </message>
    <message>
        <source>The scanner host holds too many connections. Try again when other applications have finished.</source>
        <translation>O host do scanner mantém demasiadas ligações. Tente novamente quando outras aplicações tiverem terminado.</translation>
    </message>
    <message>
        <source>The scanner host went away during the change. The scanner may have taken it; open the panel again to see.</source>
        <translation>O host do scanner terminou durante a alteração. O scanner pode tê-la aplicado; abra novamente o painel para verificar.</translation>
    </message>
    <message>
        <source>No connection with device</source>
        <translation>Sem conexão com o dispositivo</translation>
    </message>
    <message>
        <source>Reset the scan count back to 0 after the pad has been replaced</source>
        <translation>Zere a contagem de digitalizações depois de substituir a almofada</translation>
    </message>
    <message>
        <source>Reset the scan count back to 0 after the rollers have been replaced</source>
        <translation>Zere a contagem de digitalizações depois de substituir os roletes</translation>
    </message>
    <message>
        <source>Reset the scan count to zero</source>
        <translation>Zerar a contagem de digitalizações</translation>
    </message>
    <message>
        <source>Reset to the default power off timeout</source>
        <translation>Restaurar o tempo limite de desligamento padrão</translation>
    </message>
    <message>
        <source>Reset to the default sleep mode timeout</source>
        <translation>Restaurar o tempo limite de suspensão padrão</translation>
    </message>
    <message>
        <source>Save any changes in the power off field</source>
        <translation>Salvar as alterações no campo de desligamento</translation>
    </message>
    <message>
        <source>Save any changes in the sleep mode field</source>
        <translation>Salvar as alterações no campo de suspensão</translation>
    </message>
    <message>
        <source>Set scanner to low power now</source>
        <translation>Colocar o scanner em baixo consumo agora</translation>
    </message>
    <message>
        <source>The scanner is in use by another application.</source>
        <translation>O scanner está sendo usado por outro aplicativo.</translation>
    </message>
    <message>
        <source>This value cannot be adjusted</source>
        <translation>Este valor não pode ser ajustado</translation>
    </message>
    <message>
        <source>This value cannot be reset</source>
        <translation>Este valor não pode ser redefinido</translation>
    </message>
    <message>
        <source>This value cannot be set</source>
        <translation>Este valor não pode ser definido</translation>
    </message>
    <message>
        <source>Wake scanner from low power now</source>
        <translation>Despertar o scanner do baixo consumo agora</translation>
    </message>
    <message>
        <source>You need administrative privileges to reset this counter</source>
        <translation>Você precisa de privilégios de administrador para zerar este contador</translation>
    </message>
    <message>
        <source>You need administrative privileges to update scanner firmware</source>
        <translation>Você precisa de privilégios de administrador para atualizar o firmware do scanner</translation>
    </message>
    <message>
        <source>The scanner accepts %1 to %2 minutes, in steps of %3.</source>
        <translation>O scanner aceita de %1 a %2 minutos, em passos de %3.</translation>
    </message>
    <message>
        <source>The scanner did not accept the new setting.</source>
        <translation>O scanner não aceitou a nova configuração.</translation>
    </message>
    <message>
        <source>The scanner did not accept the request.</source>
        <translation>O scanner não aceitou a solicitação.</translation>
    </message>
    <message>
        <source>An update of the scanner's firmware is running.</source>
        <translation>Uma atualização do firmware do scanner está em andamento.</translation>
    </message>
    <message>
        <source>The firmware updater could not be started.</source>
        <translation>Não foi possível iniciar o atualizador de firmware.</translation>
    </message>
    <message>
        <source>The firmware update failed.</source>
        <translation>A atualização do firmware falhou.</translation>
    </message>
    <message>
        <source>The firmware updater is still running.</source>
        <translation>O atualizador de firmware ainda está em execução.</translation>
    </message>
</context>
<context>
    <name>RBScannerQTModuleConfigPanel</name>
    <message>
        <source>Firmware version:</source>
        <translation>Versão do firmware:</translation>
    </message>
    <message>
        <source>Serial number:</source>
        <translation>Número de série:</translation>
    </message>
    <message>
        <source>LLD version:</source>
        <translation>Versão do LLD:</translation>
    </message>
    <message>
        <source>Driver version:</source>
        <translation>Versão do driver:</translation>
    </message>
    <message>
        <source>First scan on:</source>
        <translation>Primeira digitalização em:</translation>
    </message>
    <message>
        <source>&amp;Sleep mode:</source>
        <translation>Modo de &amp;suspensão:</translation>
    </message>
    <message>
        <source> minute(s)</source>
        <translation> minuto(s)</translation>
    </message>
    <message>
        <source>&amp;Power off:</source>
        <translation>&amp;Desligamento:</translation>
    </message>
    <message>
        <source>Pad scan:</source>
        <translation>Digitalizações da almofada:</translation>
    </message>
    <message>
        <source>Roller scan:</source>
        <translation>Digitalizações do rolete:</translation>
    </message>
    <message>
        <source>Total number of pages scanned:</source>
        <translation>Número total de páginas digitalizadas:</translation>
    </message>
    <message>
        <source>From ADF (simplex):</source>
        <translation>Do ADF (simples):</translation>
    </message>
    <message>
        <source>From ADF (duplex):</source>
        <translation>Do ADF (duplex):</translation>
    </message>
    <message>
        <source>Jam:</source>
        <translation>Atolamentos:</translation>
    </message>
    <message>
        <source>Check for &amp;firmware update</source>
        <translation>Verificar atualização de &amp;firmware</translation>
    </message>
    <message>
        <source>Update</source>
        <translation>Atualizar</translation>
    </message>
    <message>
        <source>Power settings</source>
        <translation>Configurações de energia</translation>
    </message>
    <message>
        <source>Turn lamp o&amp;ff</source>
        <translation>&amp;Desligar lâmpada</translation>
    </message>
    <message>
        <source>Turn lamp o&amp;n</source>
        <translation>&amp;Ligar lâmpada</translation>
    </message>
    <message>
        <source>Reset device</source>
        <translation>Redefinir dispositivo</translation>
    </message>
</context>
</TS>
