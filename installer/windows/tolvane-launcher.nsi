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
; Command line: "--passive" (how the launcher runs it when it updates itself: only the
; progress is shown, nothing is asked, it waits for the launcher that started it to end and
; starts the new one), NSIS's own /S and /D=<folder>. Nothing else is read.

Unicode true
Target amd64-unicode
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

Var Passive
Var Folder
Var Previous
Var Guard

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
    SetAutoClose true
  ${EndIf}
FunctionEnd

Function SkipInPassive
  ${If} $Passive == 1
    Abort
  ${EndIf}
FunctionEnd

; $R0 <- 1 when the install folder or a folder above it (up to the user's profile, or up
; to the drive when it lies elsewhere) is a link or junction, else 0.
Function IsLinkedFolder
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

; Holds the launcher's own single-instance name (Local\tolvane-launcher-<user SID>, as the
; launcher makes it) while the files change: a launcher started meanwhile takes itself for a
; second copy and ends, so none starts its own mod work under an install.
Function HoldInstanceName
  StrCpy $Guard 0
  System::Call 'advapi32::OpenProcessToken(p -1, i 8, *p .r0) i .r1'
  ${If} $1 == 0
    Return
  ${EndIf}
  System::Call 'advapi32::GetTokenInformation(p r0, i 1, p 0, i 0, *i .r2)'
  System::Alloc $2
  Pop $3
  System::Call 'advapi32::GetTokenInformation(p r0, i 1, p r3, i r2, *i .r2) i .r1'
  ${If} $1 != 0
    System::Call '*$3(p .r4)'
    System::Call 'advapi32::ConvertSidToStringSidW(p r4, *p .r5) i .r1'
    ${If} $1 != 0
      System::Call '*$5(&w256 .r6)'
      System::Call 'kernel32::LocalFree(p r5)'
      System::Call 'kernel32::CreateMutexW(p 0, i 0, w "Local\tolvane-launcher-$6") p .r7'
      StrCpy $Guard $7
    ${EndIf}
  ${EndIf}
  System::Free $3
  System::Call 'kernel32::CloseHandle(p r0)'
FunctionEnd

Function ReleaseInstanceName
  ${If} $Guard != 0
    System::Call 'kernel32::CloseHandle(p $Guard)'
    StrCpy $Guard 0
  ${EndIf}
FunctionEnd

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
  ; A reinstall of the version in use goes beside it, never over files that may run. What
  ; a stopped install left under a name goes first; a folder something still runs from
  ; cannot go, and the next name is taken instead.
  StrCpy $Folder "app-${VERSION}"
  StrCpy $R9 0
  ${Do}
    ${If} $Folder != $Previous
      RMDir /r "$INSTDIR\$Folder"
      ${IfNot} ${FileExists} "$INSTDIR\$Folder\*.*"
        ${Break}
      ${EndIf}
    ${EndIf}
    IntOp $R9 $R9 + 1
    ${If} $R9 > 99
      Abort
    ${EndIf}
    StrCpy $Folder "app-${VERSION}.$R9"
  ${Loop}

  SetOutPath "$INSTDIR\$Folder"
  File /r "${PAYLOAD}/*"

  SetOutPath "$INSTDIR"
  File "/oname=tolvane-start.exe.new" "${STUB}"
  !insertmacro ReplaceFile "tolvane-start.exe"
  File "/oname=tolvane.ico.new" "${ICON}"
  !insertmacro ReplaceFile "tolvane.ico"
  WriteUninstaller "$INSTDIR\uninstall.exe.new"
  !insertmacro ReplaceFile "uninstall.exe"

  ; The switch: until this rename the previous version is the one that starts.
  DetailPrint "$(Switching)"
  FileOpen $0 "$INSTDIR\current.new" w
  FileWrite $0 "$Folder\${MAIN}"
  FileClose $0
  System::Call 'kernel32::MoveFileExW(w "$INSTDIR\current.new", w "$INSTDIR\current", i 9) i .r0'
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
  Call ReleaseInstanceName
  ${If} $Passive == 1
  ${AndIf} ${FileExists} "$INSTDIR\tolvane-start.exe"
    Exec '"$INSTDIR\tolvane-start.exe"'
  ${EndIf}
FunctionEnd

; Removes the program, its shortcut and its entry. The player's own files (game-folder
; choice, opt-outs, mod backups, the device-key marker) live elsewhere and stay.
Section "Uninstall"
  Delete "${SHORTCUT}"
  FindFirst $0 $1 "$INSTDIR\app-*"
  ${DoWhile} $1 != ""
    RMDir /r "$INSTDIR\$1"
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
