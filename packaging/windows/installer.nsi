; The Windows installer of the native messaging host.
;
; Per user by default: %LOCALAPPDATA%\Programs\<vendor>\<product>, keys under
; HKCU, no administrator rights needed. Per machine with /AllUsers: Program
; Files, keys under HKLM (the caller must be elevated). /S installs silently;
; no message box waits for an answer then.
;
; makensis is run by the `installer` target of the cross build
; (cmake/installer.cmake), which passes NH_DEFINES: a generated header with the
; product identity, the output file and the payload (programs and manifests).

Unicode true
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestSupportedOS all

!include LogicLib.nsh
!include FileFunc.nsh
!include /CHARSET=UTF8 "${NH_DEFINES}"

!define NH_UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${NH_MANIFEST_NAME}"
!define NH_UNINSTALLER "uninstall.exe"
; Where each browser looks for the host under HKCU or HKLM: NH_*_KEY and the
; NH_*_BROWSER* macros, in NH_DEFINES (made from packaging/browsers.json).
; Exit code of a run that needs rights it does not have (ERROR_ELEVATION_REQUIRED).
!define NH_EXIT_ELEVATION_REQUIRED 740
; Exit code of a command line that cannot be carried out.
!define NH_EXIT_USAGE 87

Name "${NH_PRODUCT_NAME}"
OutFile "${NH_OUTFILE}"
BrandingText "${NH_PRODUCT_NAME} ${NH_VERSION}"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${NH_NUMERIC_VERSION}"
VIFileVersion "${NH_NUMERIC_VERSION}"
VIAddVersionKey /LANG=1033 "ProductName" "${NH_PRODUCT_NAME}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${NH_VERSION}"
VIAddVersionKey /LANG=1033 "CompanyName" "${NH_COMPANY_NAME}"
VIAddVersionKey /LANG=1033 "FileDescription" "${NH_PRODUCT_NAME} Setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${NH_VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Copyright (C) ${NH_COMPANY_NAME}"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; "user" or "machine": which root (HKCU or HKLM) and folders this run serves.
Var Mode

; Stops a run that may not go on, with `message` shown (unless silent) and the
; exit code `code`.
!macro NH_QUIT message code
  MessageBox MB_OK|MB_ICONSTOP "${message}" /SD IDOK
  SetErrorLevel ${code}
  Quit
!macroend

; Per-machine runs write Program Files and HKLM: refuse them without the rights
; instead of failing half-way.
!macro NH_REQUIRE_ADMIN
  UserInfo::GetAccountType
  Pop $0
  ${If} $0 != "Admin"
    !insertmacro NH_QUIT "Installing for all users needs administrator rights: run this from an elevated prompt." ${NH_EXIT_ELEVATION_REQUIRED}
  ${EndIf}
!macroend

; Points one browser's key at a manifest beside the host.
!macro NH_REGISTER key manifest
  WriteRegStr SHCTX "${key}\${NH_MANIFEST_NAME}" "" "$INSTDIR\${manifest}"
!macroend

; Removes one browser's key when it still names our manifest (another
; installation of the same host may have taken it over since).
!macro NH_UNREGISTER key manifest
  ReadRegStr $0 SHCTX "${key}\${NH_MANIFEST_NAME}" ""
  ${If} $0 == "$INSTDIR\${manifest}"
    DeleteRegKey SHCTX "${key}\${NH_MANIFEST_NAME}"
  ${EndIf}
!macroend

; The keys above ours and the folders above the default installation folder
; that an installation may have to make, deepest first, each with its bit in
; the entry's value CreatedParents. The uninstaller removes those that this
; installation made (when nothing else is in them) and never one that was there
; before, empty or not.
!macro NH_FOR_EACH_PARENT operation
  !insertmacro NH_FOR_EACH_BROWSER_PARENT ${operation}
  !insertmacro ${operation}Key 0x200 "Software\Microsoft\Windows\CurrentVersion\Uninstall"
  ${If} $Mode == "machine"
    !insertmacro ${operation}Folder 0x400 "$PROGRAMFILES\${NH_VENDOR_FOLDER}"
  ${Else}
    !insertmacro ${operation}Folder 0x400 "$LOCALAPPDATA\Programs\${NH_VENDOR_FOLDER}"
    !insertmacro ${operation}Folder 0x800 "$LOCALAPPDATA\Programs"
  ${EndIf}
!macroend

Var CreatedParents

!macro NH_NOTE_MISSINGKey bit key
  ClearErrors
  EnumRegKey $0 SHCTX "${key}" 0
  ${If} ${Errors}
    IntOp $CreatedParents $CreatedParents | ${bit}
  ${EndIf}
!macroend

!macro NH_NOTE_MISSINGFolder bit folder
  ${IfNot} ${FileExists} "${folder}\*.*"
    IntOp $CreatedParents $CreatedParents | ${bit}
  ${EndIf}
!macroend

!macro NH_REMOVE_CREATEDKey bit key
  IntOp $0 $CreatedParents & ${bit}
  ${If} $0 <> 0
    DeleteRegKey /ifempty SHCTX "${key}"
  ${EndIf}
!macroend

!macro NH_REMOVE_CREATEDFolder bit folder
  IntOp $0 $CreatedParents & ${bit}
  ${If} $0 <> 0
    RMDir "${folder}"
  ${EndIf}
!macroend

Function .onInit
  ${GetParameters} $R0
  StrCpy $Mode "user"
  ClearErrors
  ${GetOptions} $R0 "/AllUsers" $R1
  ${IfNot} ${Errors}
    StrCpy $Mode "machine"
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/CurrentUser" $R1
  ${IfNot} ${Errors}
  ${AndIf} $Mode == "machine"
    !insertmacro NH_QUIT "/AllUsers and /CurrentUser exclude each other." ${NH_EXIT_USAGE}
  ${EndIf}

  ${If} $Mode == "machine"
    !insertmacro NH_REQUIRE_ADMIN
    SetShellVarContext all
    StrCpy $R2 "$PROGRAMFILES\${NH_VENDOR_FOLDER}\${NH_PRODUCT_FOLDER}"
  ${Else}
    SetShellVarContext current
    StrCpy $R2 "$LOCALAPPDATA\Programs\${NH_VENDOR_FOLDER}\${NH_PRODUCT_FOLDER}"
  ${EndIf}
  ; /D= wins; otherwise an earlier installation in this mode keeps its folder.
  ${If} $INSTDIR == ""
    ReadRegStr $INSTDIR SHCTX "${NH_UNINSTALL_KEY}" "InstallLocation"
    ${If} $INSTDIR == ""
      StrCpy $INSTDIR $R2
    ${EndIf}
  ${EndIf}
FunctionEnd

; An earlier installation in this mode is removed by its own uninstaller, which
; knows its files: files that this version no longer ships go too. It runs in
; place (_?=), so it cannot delete itself; that is done here.
Function RemovePrevious
  ReadRegStr $0 SHCTX "${NH_UNINSTALL_KEY}" "InstallLocation"
  ${If} $0 != ""
  ${AndIf} ${FileExists} "$0\${NH_UNINSTALLER}"
    DetailPrint "Removing the installed version from $0"
    ExecWait '"$0\${NH_UNINSTALLER}" /S _?=$0'
    Delete "$0\${NH_UNINSTALLER}"
    RMDir "$0"
  ${EndIf}
FunctionEnd

Section
  ; What an earlier installation made stays noted should its uninstaller fail.
  ReadRegDWORD $CreatedParents SHCTX "${NH_UNINSTALL_KEY}" "CreatedParents"
  Call RemovePrevious
  !insertmacro NH_FOR_EACH_PARENT NH_NOTE_MISSING
  SetOutPath "$INSTDIR"
  !insertmacro NH_INSTALL_PAYLOAD
  WriteUninstaller "$INSTDIR\${NH_UNINSTALLER}"

  !insertmacro NH_REGISTER_BROWSERS

  WriteRegStr SHCTX "${NH_UNINSTALL_KEY}" "DisplayName" "${NH_PRODUCT_NAME}"
  WriteRegStr SHCTX "${NH_UNINSTALL_KEY}" "DisplayVersion" "${NH_VERSION}"
  WriteRegStr SHCTX "${NH_UNINSTALL_KEY}" "Publisher" "${NH_COMPANY_NAME}"
  WriteRegStr SHCTX "${NH_UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr SHCTX "${NH_UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${NH_UNINSTALLER}"'
  WriteRegStr SHCTX "${NH_UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${NH_UNINSTALLER}" /S'
  WriteRegDWORD SHCTX "${NH_UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD SHCTX "${NH_UNINSTALL_KEY}" "NoRepair" 1
  WriteRegDWORD SHCTX "${NH_UNINSTALL_KEY}" "CreatedParents" $CreatedParents
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD SHCTX "${NH_UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

; The uninstaller serves the installation it stands in: per machine when the
; HKLM entry names its folder, per user otherwise.
Function un.onInit
  SetShellVarContext all
  ReadRegStr $0 SHCTX "${NH_UNINSTALL_KEY}" "InstallLocation"
  ${If} $0 == $INSTDIR
    StrCpy $Mode "machine"
    !insertmacro NH_REQUIRE_ADMIN
  ${Else}
    StrCpy $Mode "user"
    SetShellVarContext current
  ${EndIf}
FunctionEnd

Section Uninstall
  ReadRegDWORD $CreatedParents SHCTX "${NH_UNINSTALL_KEY}" "CreatedParents"
  !insertmacro NH_UNREGISTER_BROWSERS

  !insertmacro NH_REMOVE_PAYLOAD
  Delete "$INSTDIR\${NH_UNINSTALLER}"
  RMDir "$INSTDIR"

  ; A copy elsewhere does not take the live entry with it.
  ReadRegStr $0 SHCTX "${NH_UNINSTALL_KEY}" "InstallLocation"
  ${If} $0 == $INSTDIR
    DeleteRegKey SHCTX "${NH_UNINSTALL_KEY}"
  ${EndIf}
  !insertmacro NH_FOR_EACH_PARENT NH_REMOVE_CREATED
SectionEnd
