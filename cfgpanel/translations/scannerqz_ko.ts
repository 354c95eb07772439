<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ko_KR" sourcelanguage="en_US">
<context>
    <name>RBScannerQTModule</name>
    <message>
        <source>Error Occurred</source>
        <translation>오류 발생</translation>
    </message>
    <message>
        <source>If the scanner's firmware version is out of date, click this button to update the scanner</source>
        <translation>스캐너의 펌웨어 버전이 오래된 경우 이 버튼을 클릭하여 스캐너를 업데이트하십시오</translation>
    </message>
    <message>
        <source>Input the number of minutes you want the scanner to wait before it goes into sleep mode</source>
        <translation>스캐너가 절전 모드로 전환되기 전에 대기할 시간(분)을 입력하십시오</translation>
    </message>
    <message>
        <source>Input the number of minutes you want the scanner to wait before it turns itself off</source>
        <translation>스캐너가 꺼지기 전에 대기할 시간(분)을 입력하십시오</translation>
    </message>
    <message>
        <source>Never</source>
        <translation>사용 안 함</translation>
    </message>
    <message>
        <source>This user&apos;s share of the scanner host is used up. Close other scanning applications of this user and try again.</source>
        <translation>스캐너 호스트에서 이 사용자의 할당량이 모두 사용되었습니다. 이 사용자의 다른 스캔 응용 프로그램을 닫고 다시 시도하십시오.</translation>
    </message>
    <message>
        <source>The scanner host holds too many connections. Try again when other applications have finished.</source>
        <translation>스캐너 호스트의 연결이 너무 많습니다. 다른 응용 프로그램이 끝난 후 다시 시도하십시오.</translation>
    </message>
    <message>
        <source>The scanner host went away during the change. The scanner may have taken it; open the panel again to see.</source>
        <translation>변경 중에 스캐너 호스트가 종료되었습니다. 스캐너가 변경을 적용했을 수 있습니다. 패널을 다시 열어 확인하십시오.</translation>
    </message>
    <message>
        <source>No connection with device</source>
        <translation>장치와 연결되어 있지 않습니다</translation>
    </message>
    <message>
        <source>Reset the scan count back to 0 after the pad has been replaced</source>
        <translation>패드를 교체한 후 스캔 횟수를 0으로 재설정하십시오</translation>
    </message>
    <message>
        <source>Reset the scan count back to 0 after the rollers have been replaced</source>
        <translation>롤러를 교체한 후 스캔 횟수를 0으로 재설정하십시오</translation>
    </message>
    <message>
        <source>Reset the scan count to zero</source>
        <translation>스캔 횟수를 0으로 재설정</translation>
    </message>
    <message>
        <source>Reset to the default power off timeout</source>
        <translation>기본 전원 끄기 시간으로 재설정</translation>
    </message>
    <message>
        <source>Reset to the default sleep mode timeout</source>
        <translation>기본 절전 모드 시간으로 재설정</translation>
    </message>
    <message>
        <source>Save any changes in the power off field</source>
        <translation>전원 끄기 필드의 변경 내용 저장</translation>
    </message>
    <message>
        <source>Save any changes in the sleep mode field</source>
        <translation>절전 모드 필드의 변경 내용 저장</translation>
    </message>
    <message>
        <source>Set scanner to low power now</source>
        <translation>지금 스캐너를 저전력 모드로 전환</translation>
    </message>
    <message>
        <source>The scanner is in use by another application.</source>
        <translation>다른 응용 프로그램에서 스캐너를 사용하고 있습니다.</translation>
    </message>
    <message>
        <source>This value cannot be adjusted</source>
        <translation>이 값은 조정할 수 없습니다</translation>
    </message>
    <message>
        <source>This value cannot be reset</source>
        <translation>이 값은 재설정할 수 없습니다</translation>
    </message>
    <message>
        <source>This value cannot be set</source>
        <translation>이 값은 설정할 수 없습니다</translation>
    </message>
    <message>
        <source>Wake scanner from low power now</source>
        <translation>지금 스캐너를 저전력 모드에서 깨우기</translation>
    </message>
    <message>
        <source>You need administrative privileges to reset this counter</source>
        <translation>이 카운터를 재설정하려면 관리자 권한이 필요합니다</translation>
    </message>
    <message>
        <source>You need administrative privileges to update scanner firmware</source>
        <translation>스캐너 펌웨어를 업데이트하려면 관리자 권한이 필요합니다</translation>
    </message>
    <message>
        <source>The scanner accepts %1 to %2 minutes, in steps of %3.</source>
        <translation>스캐너는 %1분에서 %2분까지 %3분 단위로 받아들입니다.</translation>
    </message>
    <message>
        <source>The scanner did not accept the new setting.</source>
        <translation>스캐너가 새 설정을 받아들이지 않았습니다.</translation>
    </message>
    <message>
        <source>The scanner did not accept the request.</source>
        <translation>스캐너가 요청을 받아들이지 않았습니다.</translation>
    </message>
    <message>
        <source>An update of the scanner's firmware is running.</source>
        <translation>스캐너 펌웨어 업데이트가 진행 중입니다.</translation>
    </message>
    <message>
        <source>The firmware updater could not be started.</source>
        <translation>펌웨어 업데이트 프로그램을 시작할 수 없습니다.</translation>
    </message>
    <message>
        <source>The firmware update failed.</source>
        <translation>펌웨어 업데이트에 실패했습니다.</translation>
    </message>
    <message>
        <source>The firmware updater is still running.</source>
        <translation>펌웨어 업데이트 프로그램이 아직 실행 중입니다.</translation>
    </message>
</context>
<context>
    <name>RBScannerQTModuleConfigPanel</name>
    <message>
        <source>Firmware version:</source>
        <translation>펌웨어 버전:</translation>
    </message>
    <message>
        <source>Serial number:</source>
        <translation>일련 번호:</translation>
    </message>
    <message>
        <source>LLD version:</source>
        <translation>LLD 버전:</translation>
    </message>
    <message>
        <source>Driver version:</source>
        <translation>드라이버 버전:</translation>
    </message>
    <message>
        <source>First scan on:</source>
        <translation>첫 스캔 날짜:</translation>
    </message>
    <message>
        <source>&amp;Sleep mode:</source>
        <translation>절전 모드(&amp;S):</translation>
    </message>
    <message>
        <source> minute(s)</source>
        <translation> 분</translation>
    </message>
    <message>
        <source>&amp;Power off:</source>
        <translation>전원 끄기(&amp;P):</translation>
    </message>
    <message>
        <source>Pad scan:</source>
        <translation>패드 스캔:</translation>
    </message>
    <message>
        <source>Roller scan:</source>
        <translation>롤러 스캔:</translation>
    </message>
    <message>
        <source>Total number of pages scanned:</source>
        <translation>스캔한 총 페이지 수:</translation>
    </message>
    <message>
        <source>From ADF (simplex):</source>
        <translation>ADF에서(단면):</translation>
    </message>
    <message>
        <source>From ADF (duplex):</source>
        <translation>ADF에서(양면):</translation>
    </message>
    <message>
        <source>Jam:</source>
        <translation>용지 걸림:</translation>
    </message>
    <message>
        <source>Check for &amp;firmware update</source>
        <translation>펌웨어 업데이트 확인(&amp;F)</translation>
    </message>
    <message>
        <source>Update</source>
        <translation>업데이트</translation>
    </message>
    <message>
        <source>Power settings</source>
        <translation>전원 설정</translation>
    </message>
    <message>
        <source>Turn lamp o&amp;ff</source>
        <translation>램프 끄기(&amp;F)</translation>
    </message>
    <message>
        <source>Turn lamp o&amp;n</source>
        <translation>램프 켜기(&amp;N)</translation>
    </message>
    <message>
        <source>Reset device</source>
        <translation>장치 재설정</translation>
    </message>
</context>
</TS>
