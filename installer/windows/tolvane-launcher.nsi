; The Windows installer of Tolvane ZU-ZU Launcher: per user, no administrator.
;
;   makensis -DVERSION=0.1.13 -DPAYLOAD=<folder> -DMAIN=tolvane-launcher.exe -DSTUB=<tolvane-start.exe>
;            -DICON=<tolvane.ico> -DOUTFILE=<installer.exe> tolvane-launcher.nsi
;
; PAYLOAD holds the files of one version (the programs, the web view's loader, the vendor's
; SDK DLL, licences); MAIN is the program in it that the shortcut starts.
;
; Layout under the install folder (default %LOCALAPPDATA%\Programs\Tolvane ZU-ZU Launcher):
;   app-<version>\      one folder per version, written whole before anything points at it
;   current             "app-<version>\<MAIN>": the version in use, replaced in one rename
;   tolvane-start.exe   what the shortcut and the uninstall entry start: it reads "current"
;   tolvane.ico, uninstall.exe
; An install stopped at any moment (killed, full disk) leaves "current" naming the previous
; version, which still starts. Older version folders are removed by tolvane-start.exe when
; nothing runs from them.
;
; Command line: "--passive" (how the launcher runs it when it updates itself: a small window
; says what it does, nothing is asked, every error box answers itself, it waits for the
; launcher that started it to end and starts the new one), NSIS's own /S and /D=<folder>.
; Nothing else is read (/NCRC included: the integrity check always runs). Without /D= an
; install goes where the existing one lives (the uninstall entry's InstallLocation).
;
; One installer or uninstaller at a time: each holds Local\tolvane-installer-<user SID>
; and a second one refuses; tolvane-start.exe removes no old version while it is held.

Unicode true
Target amd64-unicode
CRCCheck force
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true
ManifestSupportedOS all
XPStyle on

!include LogicLib.nsh
!include FileFunc.nsh
!include WordFunc.nsh

!macro Required name
  !ifndef ${name}
    !error "${name} must be defined (see the head of this script)"
  !endif
!macroend
!insertmacro Required VERSION
!insertmacro Required PAYLOAD
!insertmacro Required MAIN
!insertmacro Required STUB
!insertmacro Required ICON
!insertmacro Required OUTFILE

; SIGN_UNINSTALLER (optional): a command that Authenticode-signs the file named after it. The
; uninstaller is written at build time, signed and only then packed, so the uninstall.exe a
; player gets carries the signature too.
!ifdef SIGN_UNINSTALLER
  !uninstfinalize '${SIGN_UNINSTALLER} "%1"' = 0
!endif

!define APP "Tolvane ZU-ZU Launcher"
!define PUBLISHER "Tolvane ZU-ZU community"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\com.tavomirkelrp.launcher"
!define SHORTCUT "$SMPROGRAMS\${APP}.lnk"
; How long a passive install waits for the launcher that started it to end.
!define WAIT_FOR_LAUNCHER_MS 60000

Name "${APP}"
OutFile "${OUTFILE}"
Icon "${ICON}"
UninstallIcon "${ICON}"
InstallDir "$LOCALAPPDATA\Programs\${APP}"
; An update (and a reinstall) goes into the folder the player chose the first time.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${APP} ${VERSION}"
ShowInstDetails show
ShowUninstDetails show
AllowSkipFiles off

LoadLanguageFile "${NSISDIR}\Contrib\Language files\English.nlf"
LoadLanguageFile "${NSISDIR}\Contrib\Language files\Thai.nlf"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductName" "${APP}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileDescription" "${APP} ${VERSION} installer"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "LegalCopyright" "${PUBLISHER}"

LangString LinkedFolder ${LANG_ENGLISH} "The install folder is a link or junction. Choose an ordinary folder."
LangString LinkedFolder ${LANG_THAI} "โฟลเดอร์ติดตั้งเป็นลิงก์หรือจังก์ชัน กรุณาเลือกโฟลเดอร์ปกติ"
LangString SwitchFailed ${LANG_ENGLISH} "The new version could not be made the current one; the previous version stays in use."
LangString SwitchFailed ${LANG_THAI} "ตั้งรุ่นใหม่เป็นรุ่นที่ใช้งานไม่ได้ Launcher รุ่นเดิมยังใช้งานต่อได้"
LangString Waiting ${LANG_ENGLISH} "Waiting for the launcher to close..."
LangString Waiting ${LANG_THAI} "กำลังรอให้ Launcher ปิด..."
LangString Switching ${LANG_ENGLISH} "Switching to version ${VERSION}"
LangString Switching ${LANG_THAI} "กำลังเปลี่ยนไปใช้รุ่น ${VERSION}"
LangString WriteFailed ${LANG_ENGLISH} "The new version could not be written whole; the previous version stays in use."
LangString WriteFailed ${LANG_THAI} "เขียนไฟล์รุ่นใหม่ไม่ครบ Launcher รุ่นเดิมยังใช้งานต่อได้"
LangString Updating ${LANG_ENGLISH} "Updating ${APP} to version ${VERSION}..."
LangString Updating ${LANG_THAI} "กำลังอัปเดต ${APP} เป็นรุ่น ${VERSION}..."
LangString AnotherInstaller ${LANG_ENGLISH} "Another installer of ${APP} is running. Wait for it to finish."
LangString AnotherInstaller ${LANG_THAI} "ตัวติดตั้ง ${APP} อีกตัวกำลังทำงานอยู่ กรุณารอให้เสร็จก่อน"
LangString LauncherRunning ${LANG_ENGLISH} "${APP} is running. Close it (its tray menu: exit) and try again."
LangString LauncherRunning ${LANG_THAI} "${APP} กำลังทำงานอยู่ กรุณาปิดก่อน (เมนูที่ถาด: ออกจาก Launcher) แล้วลองอีกครั้ง"

Var Passive
Var Folder
Var Previous
Var Guard
Var InstallerGuard
Var Sid
Var Staging

Page directory SkipInPassive "" CheckFolderPage
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Function .onInit
  StrCpy $Passive 0
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "--passive" $R1
  ${IfNot} ${Errors}
  ${AndIf} $R1 == ""
    StrCpy $Passive 1
    ; NSIS's own boxes (a file that cannot be written, a damaged installer) have a default
    ; answer only when silent: a passive install is silent, with a small window of its own,
    ; so nothing waits for a player who is not asked anything.
    SetSilent silent
  ${EndIf}
  Call TakeInstallerGuard
  ${If} $R0 == 1
    MessageBox MB_OK|MB_ICONEXCLAMATION "$(AnotherInstaller)" /SD IDOK
    SetErrorLevel 2
    Abort
  ${EndIf}
  ${If} $Passive == 1
    ; Gone with this process.
    Banner::show "$(Updating)"
  ${EndIf}
FunctionEnd


Function SkipInPassive
  ${If} $Passive == 1
    Abort
  ${EndIf}
FunctionEnd

; $R0 <- 1 when the install folder or a folder above it (up to the user's profile, or up
; to the drive when it lies elsewhere) is a link or junction, else 0.
!macro IsLinkedFolder un
Function ${un}IsLinkedFolder
  Push $R1
  Push $R2
  Push $R3
  StrCpy $R3 "$INSTDIR"
  StrCpy $R0 0
  ${Do}
    System::Call 'kernel32::GetFileAttributesW(w R3) i .R1'
    ${If} $R1 != -1
      IntOp $R2 $R1 & 0x400
      ${If} $R2 != 0
        StrCpy $R0 1
        ${Break}
      ${EndIf}
    ${EndIf}
    ${If} $R3 == "$PROFILE"
      ${Break}
    ${EndIf}
    ${GetParent} "$R3" $R2
    ${If} $R2 == ""
    ${OrIf} $R2 == $R3
      ${Break}
    ${EndIf}
    StrCpy $R3 $R2
  ${Loop}
  Pop $R3
  Pop $R2
  Pop $R1
FunctionEnd
!macroend
!insertmacro IsLinkedFolder ""
!insertmacro IsLinkedFolder "un."

Function CheckFolderPage
  Call IsLinkedFolder
  ${If} $R0 == 1
    MessageBox MB_OK|MB_ICONEXCLAMATION "$(LinkedFolder)"
    Abort
  ${EndIf}
FunctionEnd

; The launcher that started a passive install ends right after; wait for exactly that
; process (our parent), bounded, so the new launcher never meets the old one.
Function WaitForLauncher
  System::Alloc 48
  Pop $0
  System::Call 'ntdll::NtQueryInformationProcess(p -1, i 0, p r0, i 48, p 0) i .r1'
  System::Call '*$0(p, p, p, p, p, p .r2)'
  System::Free $0
  ${If} $1 != 0
    Return
  ${EndIf}
  ; SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION
  System::Call 'kernel32::OpenProcess(i 0x101000, i 0, i r2) p .r3'
  ${If} $3 == 0
    Return
  ${EndIf}
  ; A process younger than us only took over the number of a parent that is gone.
  System::Call 'kernel32::GetProcessTimes(p r3, *l .r4, *l, *l, *l) i .r5'
  System::Call 'kernel32::GetProcessTimes(p -1, *l .r6, *l, *l, *l) i .r7'
  System::Int64Op $4 > $6
  Pop $8
  ${If} $5 != 0
  ${AndIf} $8 == 0
    DetailPrint "$(Waiting)"
    System::Call 'kernel32::WaitForSingleObject(p r3, i ${WAIT_FOR_LAUNCHER_MS}) i .r5'
  ${EndIf}
  System::Call 'kernel32::CloseHandle(p r3)'
FunctionEnd

; $Sid <- this user's SID as text ("S-1-5-21-..."), or "" when it cannot be read. The
; system's string is copied up to its end, never a fixed length past it.
!macro UserSid
  StrCpy $Sid ""
  System::Call 'advapi32::OpenProcessToken(p -1, i 8, *p .r0) i .r1'
  ${If} $1 != 0
    System::Call 'advapi32::GetTokenInformation(p r0, i 1, p 0, i 0, *i .r2)'
    System::Alloc $2
    Pop $3
    System::Call 'advapi32::GetTokenInformation(p r0, i 1, p r3, i r2, *i .r2) i .r1'
    ${If} $1 != 0
      System::Call '*$3(p .r4)'
      System::Call 'advapi32::ConvertSidToStringSidW(p r4, *p .r5) i .r1'
      ${If} $1 != 0
        System::Call 'kernel32::lstrcpynW(w .r6, p r5, i ${NSIS_MAX_STRLEN}) p'
        System::Call 'kernel32::LocalFree(p r5)'
        StrCpy $Sid $6
      ${EndIf}
    ${EndIf}
    System::Free $3
    System::Call 'kernel32::CloseHandle(p r0)'
  ${EndIf}
!macroend

; Takes Local\tolvane-installer-<SID> for the life of this process; $R0 <- 1 when another
; installer or uninstaller holds it already.
!macro TakeInstallerGuard un
Function ${un}TakeInstallerGuard
  !insertmacro UserSid
  System::Call 'kernel32::CreateMutexW(p 0, i 0, w "Local\tolvane-installer-$Sid") p .r0 ?e'
  Pop $1
  StrCpy $InstallerGuard $0
  StrCpy $R0 0
  ${If} $0 == 0
  ${OrIf} $1 == 183
    StrCpy $R0 1
  ${EndIf}
FunctionEnd
!macroend
!insertmacro TakeInstallerGuard ""
!insertmacro TakeInstallerGuard "un."

; Holds the launcher's own single-instance name (Local\tolvane-launcher-<user SID>, as the
; launcher makes it) while the files change: a launcher started meanwhile takes itself for a
; second copy and ends, so none starts its own mod work under an install.
Function HoldInstanceName
  StrCpy $Guard 0
  ${If} $Sid != ""
    System::Call 'kernel32::CreateMutexW(p 0, i 0, w "Local\tolvane-launcher-$Sid") p .r7'
    StrCpy $Guard $7
  ${EndIf}
FunctionEnd

Function ReleaseInstanceName
  ${If} $Guard != 0
    System::Call 'kernel32::CloseHandle(p $Guard)'
    StrCpy $Guard 0
  ${EndIf}
FunctionEnd

; $R0 <- 1 when a running program was started from inside the folder $R1 (a full path
; ending in "\"), else 0; 1 as well when the processes cannot be listed. NSIS compares
; text without regard to case, as Windows compares paths.
Function IsInUse
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  StrCpy $R0 1
  StrLen $5 $R1
  System::Call 'kernel32::CreateToolhelp32Snapshot(i 2, i 0) p .r0'
  ${If} $0 != -1
  ${AndIf} $0 != 0
    StrCpy $R0 0
    ; PROCESSENTRY32W: 568 bytes, the process id at offset 8.
    System::Alloc 568
    Pop $1
    System::Call '*$1(i 568)'
    System::Call 'kernel32::Process32FirstW(p r0, p r1) i .r2'
    ${DoWhile} $2 != 0
      System::Call '*$1(i, i, i .r3)'
      System::Call 'kernel32::OpenProcess(i 0x1000, i 0, i r3) p .r3'
      ${If} $3 != 0
        System::Call 'kernel32::QueryFullProcessImageNameW(p r3, i 0, w .r4, *i ${NSIS_MAX_STRLEN}) i .r2'
        System::Call 'kernel32::CloseHandle(p r3)'
        ${If} $2 != 0
          StrCpy $4 $4 $5
          ${If} $4 == $R1
            StrCpy $R0 1
            ${Break}
          ${EndIf}
        ${EndIf}
      ${EndIf}
      System::Call 'kernel32::Process32NextW(p r0, p r1) i .r2'
    ${Loop}
    System::Free $1
    System::Call 'kernel32::CloseHandle(p r0)'
  ${EndIf}
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; Flushes every file of the folder $R1 to the disk; $R0 <- 1 when one could not be.
; The payload is flat (scripts/make-windows-installer.sh): files only, no folders.
Function FlushFolder
  Push $0
  Push $1
  Push $2
  Push $3
  StrCpy $R0 0
  FindFirst $0 $1 "$R1\*"
  ${DoWhile} $1 != ""
    ${If} $1 != "."
    ${AndIf} $1 != ".."
    ${AndIfNot} ${FileExists} "$R1\$1\*.*"
      ; GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING
      System::Call 'kernel32::CreateFileW(w "$R1\$1", i 0x40000000, i 1, p 0, i 3, i 0, p 0) p .r2'
      ${If} $2 == -1
        StrCpy $R0 1
      ${Else}
        System::Call 'kernel32::FlushFileBuffers(p r2) i .r3'
        System::Call 'kernel32::CloseHandle(p r2)'
        ${If} $3 == 0
          StrCpy $R0 1
        ${EndIf}
      ${EndIf}
    ${EndIf}
    FindNext $0 $1
  ${Loop}
  FindClose $0
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; Writes $R2 into the new file $R1 and flushes it; $R0 <- 1 when any step failed.
Function WriteFlushed
  Push $0
  Push $1
  StrCpy $R0 1
  ClearErrors
  FileOpen $0 "$R1" w
  ${IfNot} ${Errors}
    FileWrite $0 "$R2"
    ${IfNot} ${Errors}
      System::Call 'kernel32::FlushFileBuffers(p r0) i .r1'
      ${If} $1 != 0
        StrCpy $R0 0
      ${EndIf}
    ${EndIf}
    FileClose $0
  ${EndIf}
  Pop $1
  Pop $0
FunctionEnd

!macro Fail text
  MessageBox MB_OK|MB_ICONSTOP "${text}" /SD IDOK
  Abort
!macroend

; $Previous <- the version folder "current" names now, or "".
Function ReadCurrent
  StrCpy $Previous ""
  ClearErrors
  FileOpen $0 "$INSTDIR\current" r
  ${IfNot} ${Errors}
    FileRead $0 $1 1024
    FileClose $0
    ${WordFind} "$1" "\" "+1{" $Previous
    ${If} $Previous == $1
      StrCpy $Previous ""
    ${EndIf}
  ${EndIf}
FunctionEnd

; Replaces $INSTDIR\<name> by $INSTDIR\<name>.new in one rename; a file in use (a running
; tolvane-start.exe) stays as it is, it works with every version.
!macro ReplaceFile name
  System::Call 'kernel32::MoveFileExW(w "$INSTDIR\${name}.new", w "$INSTDIR\${name}", i 9) i .r0'
  ${If} $0 == 0
    Delete "$INSTDIR\${name}.new"
  ${EndIf}
!macroend

Section "Install"
  Call IsLinkedFolder
  ${If} $R0 == 1
    MessageBox MB_OK|MB_ICONSTOP "$(LinkedFolder)" /SD IDOK
    Abort
  ${EndIf}
  Call HoldInstanceName
  ${If} $Passive == 1
    Call WaitForLauncher
  ${EndIf}

  CreateDirectory "$INSTDIR"
  Call ReadCurrent
  ; No other installer runs (the guard): what a stopped one left half unpacked goes.
  FindFirst $0 $1 "$INSTDIR\incoming-*"
  ${DoWhile} $1 != ""
    System::Call 'kernel32::GetFileAttributesW(w "$INSTDIR\$1") i .r2'
    IntOp $2 $2 & 0x400
    ${If} $2 == 0
      RMDir /r "$INSTDIR\$1"
    ${EndIf}
    FindNext $0 $1
  ${Loop}
  FindClose $0

  ; Unpacked under a name nothing starts or removes, flushed, and only then given its
  ; version's name: an app-* folder is always whole.
  StrCpy $Staging "incoming-${VERSION}"
  SetOutPath "$INSTDIR\$Staging"
  File /r "${PAYLOAD}/*"
  ; What "current" would name, for tolvane-start.exe when "current" cannot be read.
  StrCpy $R1 "$INSTDIR\$Staging\program"
  StrCpy $R2 "${MAIN}"
  Call WriteFlushed
  ${If} $R0 == 0
    StrCpy $R1 "$INSTDIR\$Staging"
    Call FlushFolder
  ${EndIf}
  ${If} $R0 != 0
    !insertmacro Fail "$(WriteFailed)"
  ${EndIf}
  ; Leave the folder: one a process stands in cannot be renamed.
  SetOutPath "$INSTDIR"

  ; A reinstall of the version in use goes beside it, never over files that may run. A
  ; folder of that name that nothing runs from goes first; one in use keeps its name and
  ; the next is taken instead.
  StrCpy $Folder "app-${VERSION}"
  StrCpy $R9 0
  ${Do}
    ${IfNot} ${FileExists} "$INSTDIR\$Folder"
      ${Break}
    ${EndIf}
    ${If} $Folder != $Previous
      StrCpy $R1 "$INSTDIR\$Folder\"
      Call IsInUse
      ${If} $R0 == 0
        RMDir /r "$INSTDIR\$Folder"
        ${IfNot} ${FileExists} "$INSTDIR\$Folder"
          ${Break}
        ${EndIf}
      ${EndIf}
    ${EndIf}
    IntOp $R9 $R9 + 1
    ${If} $R9 > 99
      !insertmacro Fail "$(SwitchFailed)"
    ${EndIf}
    StrCpy $Folder "app-${VERSION}.$R9"
  ${Loop}
  ClearErrors
  Rename "$INSTDIR\$Staging" "$INSTDIR\$Folder"
  ${If} ${Errors}
    !insertmacro Fail "$(WriteFailed)"
  ${EndIf}
  StrCpy $Staging ""

  SetOutPath "$INSTDIR"
  File "/oname=tolvane-start.exe.new" "${STUB}"
  !insertmacro ReplaceFile "tolvane-start.exe"
  File "/oname=tolvane.ico.new" "${ICON}"
  !insertmacro ReplaceFile "tolvane.ico"
  WriteUninstaller "$INSTDIR\uninstall.exe.new"
  !insertmacro ReplaceFile "uninstall.exe"

  ; The switch: until this rename the previous version is the one that starts.
  DetailPrint "$(Switching)"
  StrCpy $R1 "$INSTDIR\current.new"
  StrCpy $R2 "$Folder\${MAIN}"
  Call WriteFlushed
  ${If} $R0 != 0
    Delete "$INSTDIR\current.new"
    !insertmacro Fail "$(SwitchFailed)"
  ${EndIf}
  ; Whoever reads "current" at that moment (tolvane-start.exe starting, a virus scanner) can
  ; make the replacing rename fail: it is tried again for a few seconds before giving up.
  StrCpy $R8 0
  ${Do}
    System::Call 'kernel32::MoveFileExW(w "$INSTDIR\current.new", w "$INSTDIR\current", i 9) i .r0'
    ${If} $0 != 0
    ${OrIf} $R8 >= 50
      ${Break}
    ${EndIf}
    Sleep 100
    IntOp $R8 $R8 + 1
  ${Loop}
  ${If} $0 == 0
    Delete "$INSTDIR\current.new"
    MessageBox MB_OK|MB_ICONSTOP "$(SwitchFailed)" /SD IDOK
    Abort
  ${EndIf}

  ; Both name tolvane-start.exe, which never moves: an existing shortcut stays as it is.
  ${IfNot} ${FileExists} "${SHORTCUT}"
    CreateShortCut "${SHORTCUT}" "$INSTDIR\tolvane-start.exe" "" "$INSTDIR\tolvane.ico" 0
  ${EndIf}
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${APP}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\tolvane.ico"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR\$Folder" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
  ; Last: the entry names the new version once everything above is in place.
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"

  ; A silent install (/S, an admin's script) starts nothing; every other one starts the launcher.
  Call ReleaseInstanceName
  ${If} $Passive == 1
  ${OrIfNot} ${Silent}
    Exec '"$INSTDIR\tolvane-start.exe"'
  ${EndIf}
SectionEnd

; A stopped passive install still leaves the player a launcher: the previous one.
Function .onInstFailed
  SetOutPath "$INSTDIR"
  ${If} $Staging != ""
    RMDir /r "$INSTDIR\$Staging"
  ${EndIf}
  Call ReleaseInstanceName
  ${If} $Passive == 1
  ${AndIf} ${FileExists} "$INSTDIR\tolvane-start.exe"
    Exec '"$INSTDIR\tolvane-start.exe"'
  ${EndIf}
FunctionEnd

; Removes the program, its shortcut and its entry. The player's own files (game-folder
; choice, opt-outs, mod backups, the device-key marker) live elsewhere and stay.
; Nothing is removed while the launcher runs (its files are in use, and a running launcher
; would be left without them), nor from a linked folder.
Function un.onInit
  Call un.TakeInstallerGuard
  ${If} $R0 == 1
    MessageBox MB_OK|MB_ICONEXCLAMATION "$(AnotherInstaller)" /SD IDOK
    SetErrorLevel 2
    Abort
  ${EndIf}
  ; SYNCHRONIZE: the launcher holds its single-instance name while it runs.
  System::Call 'kernel32::OpenMutexW(i 0x100000, i 0, w "Local\tolvane-launcher-$Sid") p .r0'
  ${If} $0 != 0
    System::Call 'kernel32::CloseHandle(p r0)'
    MessageBox MB_OK|MB_ICONEXCLAMATION "$(LauncherRunning)" /SD IDOK
    SetErrorLevel 2
    Abort
  ${EndIf}
  Call un.IsLinkedFolder
  ${If} $R0 == 1
    MessageBox MB_OK|MB_ICONSTOP "$(LinkedFolder)" /SD IDOK
    SetErrorLevel 2
    Abort
  ${EndIf}
FunctionEnd

Section "Uninstall"
  Delete "${SHORTCUT}"
  ; A link among the version folders, or inside one, is removed as a link, never entered.
  FindFirst $0 $1 "$INSTDIR\app-*"
  ${DoWhile} $1 != ""
    System::Call 'kernel32::GetFileAttributesW(w "$INSTDIR\$1") i .r2'
    IntOp $2 $2 & 0x400
    ${If} $2 != 0
      RMDir "$INSTDIR\$1"
    ${Else}
      FindFirst $3 $4 "$INSTDIR\$1\*"
      ${DoWhile} $4 != ""
        System::Call 'kernel32::GetFileAttributesW(w "$INSTDIR\$1\$4") i .r5'
        IntOp $6 $5 & 0x400
        IntOp $5 $5 & 0x10
        ${If} $4 == "."
        ${OrIf} $4 == ".."
        ${ElseIf} $6 != 0
          RMDir "$INSTDIR\$1\$4"
          Delete "$INSTDIR\$1\$4"
        ${ElseIf} $5 != 0
          RMDir /r "$INSTDIR\$1\$4"
        ${Else}
          Delete "$INSTDIR\$1\$4"
        ${EndIf}
        FindNext $3 $4
      ${Loop}
      FindClose $3
      RMDir "$INSTDIR\$1"
    ${EndIf}
    FindNext $0 $1
  ${Loop}
  FindClose $0
  Delete "$INSTDIR\current"
  Delete "$INSTDIR\current.new"
  Delete "$INSTDIR\tolvane-start.exe"
  Delete "$INSTDIR\tolvane-start.exe.new"
  Delete "$INSTDIR\tolvane.ico"
  Delete "$INSTDIR\tolvane.ico.new"
  Delete "$INSTDIR\uninstall.exe.new"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
