; The simulator's demo release for Windows: installs nothing, leaves a note of what it was
; asked to do (its command line) in MARKER, as the Linux stand-in does.
;   makensis -DVERSION=X.Y.Z -DMARKER=<path as Windows sees it> -DOUTFILE=<installer.exe> demo-windows-installer.nsi
Unicode true
Target amd64-unicode
RequestExecutionLevel user
SilentInstall silent
Name "Tolvane ZU-ZU Launcher ${VERSION} (demo)"
OutFile "${OUTFILE}"

!include FileFunc.nsh

Section
  ${GetParameters} $1
  FileOpen $0 "${MARKER}.tmp" w
  FileWrite $0 "demo release ${VERSION} installed with: $1$\n"
  FileClose $0
  Delete "${MARKER}"
  Rename "${MARKER}.tmp" "${MARKER}"
SectionEnd
