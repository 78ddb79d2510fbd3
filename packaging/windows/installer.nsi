; The Windows installer of the native messaging host.
;
; Per user by default: %LOCALAPPDATA%\Programs\<vendor>\<product>, keys under
; HKCU, no administrator rights needed. Per machine with /AllUsers: a folder
; inside Program Files, keys under HKLM (the caller must be elevated). /S
; installs silently; no message box waits for an answer then, and a refusal
; goes to the standard error as one line.
;
; Each version goes into a folder of its own, <folder>\<version>, beside the
; one uninstall.exe: a host that a browser runs, or a file that another
; program holds, cannot be replaced, so an upgrade writes the new version
; beside the old one, points the keys at it, and only then removes the old.
;
; makensis is run by the `installer` target of the cross build
; (cmake/installer.cmake), which passes NH_DEFINES: a generated header with the
; product identity, the output file and the payload (programs and manifests),
; and the signing command when the build signs.

Unicode true
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestSupportedOS all

!include LogicLib.nsh
!include FileFunc.nsh
!include /CHARSET=UTF8 "${NH_DEFINES}"

!ifdef NH_SIGN_COMMAND
  ; Authenticode: the uninstaller before it is packed, the installer once written.
  !uninstfinalize `${NH_SIGN_COMMAND}` = 0
  !finalize `${NH_SIGN_COMMAND}` = 0
!endif

!define NH_UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${NH_MANIFEST_NAME}"
!define NH_UNINSTALLER "uninstall.exe"
; The installed version's uninstaller while an upgrade runs it: moved aside,
; so that the name is free for this version's.
!define NH_PREVIOUS_UNINSTALLER "uninstall-previous.exe"
; Where each browser looks for the host under HKCU or HKLM: NH_*_KEY and the
; NH_*_BROWSER* macros, in NH_DEFINES (made from packaging/browsers.json).
; Exit code of a run that needs rights it does not have (ERROR_ELEVATION_REQUIRED).
!define NH_EXIT_ELEVATION_REQUIRED 740
; Exit code of a command line that cannot be carried out.
!define NH_EXIT_USAGE 87
; Exit code of a per-machine run refused for its folder (ERROR_BAD_PATHNAME).
!define NH_EXIT_FOLDER_REFUSED 161
; Exit code of a per-machine run refused as the product's Windows Installer
; package is installed (ERROR_PRODUCT_VERSION, as msiexec says of another version).
!define NH_EXIT_PACKAGE_INSTALLED 1638
; Exit code of a run that gave up before it changed the installed version
; (ERROR_INSTALL_FAILURE): the earlier installation, if any, works as before.
!define NH_EXIT_INSTALL_FAILED 1603
; Exit code of a per-user installation that a browser's policy keeps from use
; (ERROR_ACCESS_DISABLED_BY_POLICY); it is installed for the others.
!define NH_EXIT_POLICY 1260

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
; The folder of this installation's version, inside $INSTDIR: its name.
Var VersionFolder
; Folders of earlier versions that were in use when they were replaced, full
; paths joined by "|": removed once free (at the next installation or
; uninstall), and noted in the entry until then.
Var Leftovers

; Writes `message` as one UTF-8 line to the standard error, when the caller
; gave the installer one: a silent run shows no message box, and a deployment
; tool (or `setup.exe /S 2>file`) keeps what is written there.
!macro NH_STDERR_LINE message
  Push $6
  Push $7
  Push $8
  Push $9
  System::Call 'kernel32::GetStdHandle(i -12) p.r9'
  ${If} $9 <> 0
  ${AndIf} $9 <> -1
    !ifdef __UNINSTALL__
      StrCpy $6 "${NH_PRODUCT_NAME} uninstall: ${message}$\r$\n"
    !else
      StrCpy $6 "${NH_PRODUCT_NAME} setup: ${message}$\r$\n"
    !endif
    System::Call 'kernel32::WideCharToMultiByte(i 65001, i 0, w r6, i -1, p 0, i 0, p 0, p 0) i.r8'
    ${If} $8 > 1
      System::Alloc $8
      Pop $7
      System::Call 'kernel32::WideCharToMultiByte(i 65001, i 0, w r6, i -1, p r7, i r8, p 0, p 0) i.r8'
      IntOp $8 $8 - 1
      System::Call 'kernel32::WriteFile(p r9, p r7, i r8, *i .r6, p 0)'
      System::Free $7
    ${EndIf}
  ${EndIf}
  Pop $9
  Pop $8
  Pop $7
  Pop $6
!macroend

; Stops a run that may not go on, with `message` shown (unless silent) and
; written to the standard error, and the exit code `code`.
!macro NH_QUIT message code
  !insertmacro NH_STDERR_LINE "${message}"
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

; Points one browser's key at a manifest beside the host, in this version's
; folder. A Chrome-family browser whose policy switches hosts for one user off
; will not read it: a per-user run says so.
!macro NH_REGISTER key manifest
  WriteRegStr SHCTX "${key}\${NH_MANIFEST_NAME}" "" "$INSTDIR\$VersionFolder\${manifest}"
  !ifdef NH_CHROME_MANIFEST
    !if "${manifest}" == "${NH_CHROME_MANIFEST}"
      !insertmacro NH_NOTE_USER_LEVEL_POLICY "${key}"
    !endif
  !endif
!macroend

; Removes one browser's key when it still names our manifest (another
; installation of the same host may have taken it over since).
!macro NH_UNREGISTER key manifest
  ReadRegStr $0 SHCTX "${key}\${NH_MANIFEST_NAME}" ""
  ${If} $0 == "$INSTDIR\$VersionFolder\${manifest}"
    DeleteRegKey SHCTX "${key}\${NH_MANIFEST_NAME}"
  ${EndIf}
!macroend

; The lines about browsers that will not use a per-user installation.
Var PolicyText

; Whether the policy of the browser that reads `key` switches hosts installed
; for one user off. The Chrome family keeps its policies under
; Software\Policies\ and the path of its own key (Software\Google\Chrome:
; Software\Policies\Google\Chrome); NativeMessagingUserLevelHosts = 0 there
; switches them off, and HKLM's value (either view) wins over HKCU's.
!macro NH_NOTE_USER_LEVEL_POLICY key
  !searchreplace NH_POLICY_KEY "${key}" "\NativeMessagingHosts" ""
  !searchreplace NH_POLICY_KEY "${NH_POLICY_KEY}" "Software\" "Software\Policies\"
  ${If} $Mode == "user"
    Push "${NH_POLICY_KEY}"
    Call UserLevelPolicy
    Pop $0
    ${If} $0 != ""
      StrCpy $0 "The policy NativeMessagingUserLevelHosts = 0 in $0 keeps that browser from starting hosts installed for one user: it will not use this installation. Install for all users (/AllUsers) instead."
      DetailPrint $0
      !insertmacro NH_STDERR_LINE $0
      ${If} $PolicyText != ""
        StrCpy $PolicyText "$PolicyText$\r$\n$\r$\n"
      ${EndIf}
      StrCpy $PolicyText "$PolicyText$0"
    ${EndIf}
  ${EndIf}
!macroend

; The policy key on the stack is replaced by the place whose
; NativeMessagingUserLevelHosts is 0, or by "" when hosts installed for one
; user are allowed: the first place that has the value decides, HKLM's 64-bit
; view, its 32-bit view, then HKCU, as the browsers read it.
Function UserLevelPolicy
  Exch $1
  Push $0
  Push $2
  StrCpy $2 ""
  SetRegView 64
  ClearErrors
  ReadRegDWORD $0 HKLM $1 "NativeMessagingUserLevelHosts"
  ${If} ${Errors}
    SetRegView 32
    ClearErrors
    ReadRegDWORD $0 HKLM $1 "NativeMessagingUserLevelHosts"
    ${If} ${Errors}
      ClearErrors
      ReadRegDWORD $0 HKCU $1 "NativeMessagingUserLevelHosts"
      ${IfNot} ${Errors}
      ${AndIf} $0 = 0
        StrCpy $2 "HKCU\$1"
      ${EndIf}
    ${ElseIf} $0 = 0
      StrCpy $2 "HKLM\$1"
    ${EndIf}
  ${ElseIf} $0 = 0
    StrCpy $2 "HKLM\$1"
  ${EndIf}
  SetRegView default
  StrCpy $1 $2
  Pop $2
  Pop $0
  Exch $1
FunctionEnd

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

; The long form of the path on the stack, in its place: absolute, without `.`,
; `..` or 8.3 aliases as far as its folders exist (a part that does not exist
; yet is no alias); "" when it is no path.
Function LongPath
  Exch $1
  Push $0
  Push $2
  Push $3
  System::Call 'kernel32::GetFullPathNameW(w r1, i ${NSIS_MAX_STRLEN}, w .r2, p 0) i.r0'
  StrCpy $1 ""
  ${If} $0 <> 0
  ${AndIf} $0 < ${NSIS_MAX_STRLEN}
    ; No trailing backslash but a drive root's.
    ${Do}
      StrCpy $0 $2 1 -1
      StrLen $3 $2
      ${If} $0 != "\"
      ${OrIf} $3 <= 3
        ${Break}
      ${EndIf}
      StrCpy $2 $2 -1
    ${Loop}
    StrCpy $3 ""  ; the part that does not exist, each piece after a backslash
    ${Do}
      System::Call 'kernel32::GetLongPathNameW(w r2, w .r1, i ${NSIS_MAX_STRLEN}) i.r0'
      ${If} $0 <> 0
      ${AndIf} $0 < ${NSIS_MAX_STRLEN}
        StrCpy $0 $1 1 -1
        ${If} $0 == "\"
          StrCpy $1 $1 -1
        ${EndIf}
        StrCpy $1 "$1$3"
        ${Break}
      ${EndIf}
      StrCpy $1 ""
      ${GetFileName} $2 $0
      ${GetParent} $2 $1
      ${If} $0 == ""
      ${OrIf} $1 == ""
      ${OrIf} $1 == $2
        StrCpy $1 ""
        ${Break}
      ${EndIf}
      StrCpy $2 $1
      StrCpy $1 ""
      StrCpy $3 "\$0$3"
      ; A drive's root, not the drive's current folder.
      StrCpy $0 $2 1 -1
      ${If} $0 == ":"
        StrCpy $2 "$2\"
      ${EndIf}
    ${Loop}
  ${EndIf}
  Pop $3
  Pop $2
  Pop $0
  Exch $1
FunctionEnd

; Within MachineFolder: $4 becomes $1 when $1 lies inside `root`.
!macro NH_IF_INSIDE root
  Push "${root}"
  Call LongPath
  Pop $0
  StrLen $2 $0
  StrCpy $3 $1 $2
  ${If} $0 != ""
  ${AndIf} $3 == $0
    StrCpy $3 $1 1 $2
    IntOp $2 $2 + 1
    StrLen $0 $1
    ${If} $3 == "\"
    ${AndIf} $0 > $2
      StrCpy $4 $1
    ${EndIf}
  ${EndIf}
!macroend

; Per machine the host is what every user's browser starts, and the next
; elevated upgrade runs the uninstaller beside it: only a folder inside Program
; Files is accepted, as only administrators can change what is there (a folder
; elsewhere takes what its parent allows; C:\ lets every user add and change
; files). The path on the stack is replaced by its long form, or by "" when it
; is refused. Compared as long forms, case-insensitively (as StrCmp does).
Function MachineFolder
  Exch $1
  Push $0
  Push $2
  Push $3
  Push $4
  Push $1
  Call LongPath
  Pop $1
  StrCpy $4 ""
  ${If} $1 != ""
    !insertmacro NH_IF_INSIDE "$PROGRAMFILES"
    !insertmacro NH_IF_INSIDE "$PROGRAMFILES64"
  ${EndIf}
  StrCpy $1 $4
  Pop $4
  Pop $3
  Pop $2
  Pop $0
  Exch $1
FunctionEnd

; Program Files as the messages name it: one folder on 32-bit Windows, two on 64-bit.
!macro NH_PROGRAM_FILES_TEXT var
  StrCpy ${var} "$PROGRAMFILES"
  ${If} "$PROGRAMFILES64" != "$PROGRAMFILES"
    StrCpy ${var} "$PROGRAMFILES or $PROGRAMFILES64"
  ${EndIf}
!macroend

; Refuses a per-machine folder that MachineFolder did not accept.
!macro NH_REFUSE_FOLDER folder
  !insertmacro NH_PROGRAM_FILES_TEXT $R9
  !insertmacro NH_QUIT "Installing for all users needs a folder inside Program Files ($R9), which only administrators can change: other users could replace the files in ${folder}." ${NH_EXIT_FOLDER_REFUSED}
!macroend

; Reads the switches of the command line, which NSIS has cut before /D=:
; /S, /AllUsers, /CurrentUser and NSIS's /NCRC, in any case, each a whole
; argument (quotation marks around one are dropped). Anything else, a typo
; such as /AllUser or a quoted /D=, ends the run with NH_EXIT_USAGE: a run
; that installed otherwise than asked would look like success. Sets $Mode.
Function ReadSwitches
  ${GetParameters} $R0
  StrCpy $Mode "user"
  StrCpy $R4 ""  ; /CurrentUser
  StrCpy $R5 ""  ; the first unknown argument
  ${Do}
    ; The blanks before an argument.
    ${Do}
      StrCpy $R1 $R0 1
      ${If} $R1 != " "
      ${AndIf} $R1 != "$\t"
        ${Break}
      ${EndIf}
      StrCpy $R0 $R0 "" 1
    ${Loop}
    ${If} $R0 == ""
      ${Break}
    ${EndIf}
    ; One argument, up to a blank outside quotation marks.
    StrCpy $R2 ""
    StrCpy $R3 0
    ${Do}
      StrCpy $R1 $R0 1
      ${If} $R1 == ""
        ${Break}
      ${EndIf}
      ${If} $R3 = 0
        ${If} $R1 == " "
        ${OrIf} $R1 == "$\t"
          ${Break}
        ${EndIf}
      ${EndIf}
      StrCpy $R0 $R0 "" 1
      ${If} $R1 == '"'
        IntOp $R3 1 - $R3
      ${Else}
        StrCpy $R2 "$R2$R1"
      ${EndIf}
    ${Loop}
    ; StrCmp, and so ==, ignores case. NSIS itself takes /S only so written.
    ${If} $R2 == "/S"
      SetSilent silent
    ${ElseIf} $R2 == "/AllUsers"
      StrCpy $Mode "machine"
    ${ElseIf} $R2 == "/CurrentUser"
      StrCpy $R4 "1"
    ${ElseIf} $R2 == "/NCRC"
    ${ElseIf} $R2 == ""
    ${ElseIf} $R5 == ""
      StrCpy $R5 $R2
    ${EndIf}
  ${Loop}
  ${If} $R5 != ""
    !insertmacro NH_QUIT "Unknown switch $R5: setup takes /S, /AllUsers, /CurrentUser and /D=<folder> (last on the line, without quotation marks)." ${NH_EXIT_USAGE}
  ${EndIf}
  ${If} $R4 != ""
  ${AndIf} $Mode == "machine"
    !insertmacro NH_QUIT "/AllUsers and /CurrentUser exclude each other." ${NH_EXIT_USAGE}
  ${EndIf}
FunctionEnd

; Per machine, this installer and the product's Windows Installer package
; would write the same keys, and the removal of either would take them from
; the other: a run for all users is refused while the package is installed.
; The package refuses in the same way while this installer's installation
; for all users is there (cmake/msi.cmake).
Function RefuseBesideThePackage
  System::Call 'msi::MsiEnumRelatedProductsW(w "{${NH_MSI_UPGRADE_CODE}}", i 0, i 0, w .r1) i.r0'
  ${If} $0 = 0
    System::Call 'msi::MsiGetProductInfoW(w r1, w "VersionString", w .r2, *i ${NSIS_MAX_STRLEN}) i.r0'
    ${If} $0 <> 0
      StrCpy $2 ""
    ${EndIf}
    !insertmacro NH_QUIT "${NH_PRODUCT_NAME} $2 is installed for all users by its Windows Installer package $1: upgrade it with a newer package, or remove it first (msiexec /x $1)." ${NH_EXIT_PACKAGE_INSTALLED}
  ${EndIf}
FunctionEnd

Function .onInit
  Call ReadSwitches
  ${If} $Mode == "machine"
    !insertmacro NH_REQUIRE_ADMIN
    Call RefuseBesideThePackage
    SetShellVarContext all
    StrCpy $R2 "$PROGRAMFILES\${NH_VENDOR_FOLDER}\${NH_PRODUCT_FOLDER}"
  ${Else}
    SetShellVarContext current
    StrCpy $R2 "$LOCALAPPDATA\Programs\${NH_VENDOR_FOLDER}\${NH_PRODUCT_FOLDER}"
  ${EndIf}
  ; /D= wins; otherwise an earlier installation in this mode keeps its folder.
  StrCpy $R3 ""
  ${If} $INSTDIR == ""
    ReadRegStr $INSTDIR SHCTX "${NH_UNINSTALL_KEY}" "InstallLocation"
    StrCpy $R3 $INSTDIR
    ${If} $INSTDIR == ""
      StrCpy $INSTDIR $R2
    ${EndIf}
  ${EndIf}

  ${If} $Mode == "machine"
    Push $INSTDIR
    Call MachineFolder
    Pop $R1
    ${If} $R1 == ""
    ${AndIf} $R3 != ""
      ; An earlier release installed wherever it was told to.
      !insertmacro NH_PROGRAM_FILES_TEXT $R9
      !insertmacro NH_QUIT "The installation for all users in $INSTDIR lies outside Program Files, where other users may have replaced its files, and its uninstaller is not run. Install with /D= and a folder inside Program Files ($R9), then delete $INSTDIR." ${NH_EXIT_FOLDER_REFUSED}
    ${ElseIf} $R1 == ""
      !insertmacro NH_REFUSE_FOLDER $INSTDIR
    ${EndIf}
    StrCpy $INSTDIR $R1
  ${EndIf}
FunctionEnd

; The directory page goes on only with a folder that this mode accepts.
Function .onVerifyInstDir
  ${If} $Mode == "machine"
    Push $INSTDIR
    Call MachineFolder
    Pop $0
    ${If} $0 == ""
      Abort
    ${EndIf}
  ${EndIf}
FunctionEnd

; Notes a folder of an earlier version that is still there, in use: it goes
; once free (at the next installation or uninstall).
!macro NH_LEFT_OVER folder
  DetailPrint "${folder} is in use and stays until it is free: the next installation or uninstall removes it."
  ${If} $Leftovers == ""
    StrCpy $Leftovers "${folder}"
  ${Else}
    StrCpy $Leftovers "$Leftovers|${folder}"
  ${EndIf}
!macroend

; Removes the folders in $Leftovers that are free now; $Leftovers keeps the
; others. Only the files that a version ships are deleted, so that a folder
; holding anything else stays.
!macro NH_SWEEP_FUNCTION prefix
Function ${prefix}SweepLeftovers
  Push $R0
  Push $R1
  Push $R2
  StrCpy $R0 $Leftovers
  StrCpy $Leftovers ""
  ${Do}
    ${If} $R0 == ""
      ${Break}
    ${EndIf}
    StrCpy $R1 0
    ${Do}
      StrCpy $R2 $R0 1 $R1
      ${If} $R2 == "|"
      ${OrIf} $R2 == ""
        ${Break}
      ${EndIf}
      IntOp $R1 $R1 + 1
    ${Loop}
    StrCpy $R2 $R0 $R1
    IntOp $R1 $R1 + 1
    StrCpy $R0 $R0 "" $R1
    ${If} $R2 != ""
    ${AndIf} $R2 != $INSTDIR
      !insertmacro NH_REMOVE_PAYLOAD "$R2"
      Delete "$R2\${NH_UNINSTALLER}"
      Delete "$R2\${NH_PREVIOUS_UNINSTALLER}"
      RMDir "$R2"
      ${If} ${FileExists} "$R2\*.*"
        ${If} $Leftovers == ""
          StrCpy $Leftovers $R2
        ${Else}
          StrCpy $Leftovers "$Leftovers|$R2"
        ${EndIf}
      ${EndIf}
    ${EndIf}
  ${Loop}
  Pop $R2
  Pop $R1
  Pop $R0
FunctionEnd
!macroend
!insertmacro NH_SWEEP_FUNCTION ""
!insertmacro NH_SWEEP_FUNCTION "un."

; The folder of this version: named after it, or "<version> (2)" and so on
; when that name is taken (the same version installed again, perhaps while
; its host runs). Always a new folder, which nothing else uses yet.
Function PickVersionFolder
  StrCpy $VersionFolder "${NH_VERSION_FOLDER}"
  StrCpy $0 1
  ${DoWhile} ${FileExists} "$INSTDIR\$VersionFolder"
    IntOp $0 $0 + 1
    StrCpy $VersionFolder "${NH_VERSION_FOLDER} ($0)"
  ${Loop}
FunctionEnd

; The installed version in this mode, the one this run replaces.
Var Previous                ; the folder whose uninstaller runs; "" for none
Var PreviousVersionFolder   ; its version's folder, "" for a release of one folder
Var PreviousVersion         ; for messages

; Stops a run that cannot complete before it changed the installed version:
; what this run wrote goes (its version folder did not exist before), and an
; earlier installation stays as it was and goes on working.
!macro NH_GIVE_UP message
  SetOutPath "$TEMP"
  RMDir /r "$INSTDIR\$VersionFolder"
  RMDir "$INSTDIR"
  !insertmacro NH_FOR_EACH_PARENT NH_REMOVE_CREATED
  ${If} $PreviousVersion != ""
    StrCpy $R9 "${message} Nothing was changed: ${NH_PRODUCT_NAME} $PreviousVersion stays installed."
  ${Else}
    StrCpy $R9 "${message} Nothing was installed."
  ${EndIf}
  !insertmacro NH_QUIT $R9 ${NH_EXIT_INSTALL_FAILED}
!macroend

; An earlier installation in this mode is removed by its own uninstaller, which
; knows its files: files and keys that this version no longer has go too. It
; runs after this version's keys are written, so it leaves them (it removes a
; key only while the key names its own manifest). Here, before anything is
; changed, its uninstaller is moved aside, which frees the name for this
; version's and shows that it can be replaced: if it cannot (another program
; holds it), the run gives up. Per machine it runs elevated: only from a
; folder that MachineFolder accepts.
Function PreparePrevious
  StrCpy $Previous ""
  StrCpy $PreviousVersionFolder ""
  ReadRegStr $0 SHCTX "${NH_UNINSTALL_KEY}" "InstallLocation"
  ${If} $Mode == "machine"
  ${AndIf} $0 != ""
    Push $0
    Call MachineFolder
    Pop $1
    ${If} $1 == ""
      StrCpy $1 "Not running the uninstaller of the installation in $0: it lies outside Program Files, where other users may have replaced it. Delete that folder."
      DetailPrint $1
      !insertmacro NH_STDERR_LINE $1
      StrCpy $0 ""
    ${EndIf}
    ; Else run as it was registered: that is the spelling its uninstaller knows.
  ${EndIf}
  ${If} $0 == ""
  ${OrIfNot} ${FileExists} "$0\${NH_UNINSTALLER}"
    StrCpy $0 ""
  ${EndIf}
  ; An uninstaller where this version's goes that no entry names.
  ${If} $0 != $INSTDIR
  ${AndIf} ${FileExists} "$INSTDIR\${NH_UNINSTALLER}"
    ClearErrors
    Delete "$INSTDIR\${NH_UNINSTALLER}"
    ${If} ${Errors}
      !insertmacro NH_GIVE_UP "$INSTDIR\${NH_UNINSTALLER} is in use by another program and cannot be replaced."
    ${EndIf}
  ${EndIf}
  ${If} $0 != ""
    Delete "$0\${NH_PREVIOUS_UNINSTALLER}"
    ClearErrors
    Rename "$0\${NH_UNINSTALLER}" "$0\${NH_PREVIOUS_UNINSTALLER}"
    ${If} ${Errors}
      !insertmacro NH_GIVE_UP "The uninstaller of the installed version, $0\${NH_UNINSTALLER}, is in use by another program and cannot be replaced."
    ${EndIf}
    StrCpy $Previous $0
    ReadRegStr $PreviousVersionFolder SHCTX "${NH_UNINSTALL_KEY}" "VersionFolder"
  ${EndIf}
FunctionEnd

; Runs the earlier installation's uninstaller in place (_?=), and deletes it
; then, as it cannot delete itself. What of that version is still in use
; (a host that a browser runs) stays until it is free.
Function RemovePrevious
  ${If} $Previous != ""
    DetailPrint "Removing the installed version from $Previous"
    ExecWait '"$Previous\${NH_PREVIOUS_UNINSTALLER}" /S _?=$Previous'
    Delete "$Previous\${NH_PREVIOUS_UNINSTALLER}"
    ${If} $PreviousVersionFolder != ""
    ${AndIf} ${FileExists} "$Previous\$PreviousVersionFolder\*.*"
      !insertmacro NH_LEFT_OVER "$Previous\$PreviousVersionFolder"
    ${EndIf}
    ${If} $Previous != $INSTDIR
      RMDir "$Previous"
      ${If} ${FileExists} "$Previous\*.*"
        !insertmacro NH_LEFT_OVER "$Previous"
      ${EndIf}
    ${EndIf}
  ${EndIf}
FunctionEnd

Section
  ${If} $Mode == "machine"
    ; Again, as the directory page may have changed the folder: its long form
    ; is what the keys and the entry name.
    Push $INSTDIR
    Call MachineFolder
    Pop $0
    ${If} $0 == ""
      !insertmacro NH_REFUSE_FOLDER $INSTDIR
    ${EndIf}
    StrCpy $INSTDIR $0
  ${EndIf}
  ; What an earlier installation made stays noted should its uninstaller fail.
  ReadRegDWORD $CreatedParents SHCTX "${NH_UNINSTALL_KEY}" "CreatedParents"
  ReadRegStr $PreviousVersion SHCTX "${NH_UNINSTALL_KEY}" "DisplayVersion"
  ; What earlier upgrades left in use, if free now; with an installation of
  ; version folders, programs right in its folder are an older layout's.
  ReadRegStr $Leftovers SHCTX "${NH_UNINSTALL_KEY}" "LeftoverFolders"
  ReadRegStr $0 SHCTX "${NH_UNINSTALL_KEY}" "VersionFolder"
  ReadRegStr $1 SHCTX "${NH_UNINSTALL_KEY}" "InstallLocation"
  ${If} $0 != ""
  ${AndIf} $1 != ""
    !insertmacro NH_REMOVE_PAYLOAD "$1"
  ${EndIf}
  Call SweepLeftovers

  ; This version, complete, in a folder of its own, before anything else changes.
  Call PickVersionFolder
  !insertmacro NH_FOR_EACH_PARENT NH_NOTE_MISSING
  ClearErrors
  SetOutPath "$INSTDIR\$VersionFolder"
  !insertmacro NH_INSTALL_PAYLOAD
  WriteUninstaller "$INSTDIR\$VersionFolder\${NH_UNINSTALLER}"
  ${If} ${Errors}
    !insertmacro NH_GIVE_UP "The files of this version could not be written into $INSTDIR\$VersionFolder."
  ${EndIf}
  Call PreparePrevious

  ; Each key moves to this version at once; the earlier version serves the
  ; browsers until then.
  !insertmacro NH_REGISTER_BROWSERS

  Call RemovePrevious
  SetOutPath "$INSTDIR"
  Rename "$INSTDIR\$VersionFolder\${NH_UNINSTALLER}" "$INSTDIR\${NH_UNINSTALLER}"

  WriteRegStr SHCTX "${NH_UNINSTALL_KEY}" "DisplayName" "${NH_PRODUCT_NAME}"
  WriteRegStr SHCTX "${NH_UNINSTALL_KEY}" "DisplayVersion" "${NH_VERSION}"
  WriteRegStr SHCTX "${NH_UNINSTALL_KEY}" "Publisher" "${NH_COMPANY_NAME}"
  WriteRegStr SHCTX "${NH_UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr SHCTX "${NH_UNINSTALL_KEY}" "VersionFolder" "$VersionFolder"
  ${If} $Leftovers != ""
    WriteRegStr SHCTX "${NH_UNINSTALL_KEY}" "LeftoverFolders" "$Leftovers"
  ${Else}
    DeleteRegValue SHCTX "${NH_UNINSTALL_KEY}" "LeftoverFolders"
  ${EndIf}
  WriteRegStr SHCTX "${NH_UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${NH_UNINSTALLER}"'
  WriteRegStr SHCTX "${NH_UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${NH_UNINSTALLER}" /S'
  WriteRegDWORD SHCTX "${NH_UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD SHCTX "${NH_UNINSTALL_KEY}" "NoRepair" 1
  WriteRegDWORD SHCTX "${NH_UNINSTALL_KEY}" "CreatedParents" $CreatedParents
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD SHCTX "${NH_UNINSTALL_KEY}" "EstimatedSize" $0

  ; Installed, but not for every browser: deployment tools see a code of its own.
  ${If} $PolicyText != ""
    MessageBox MB_OK|MB_ICONEXCLAMATION $PolicyText /SD IDOK
    SetErrorLevel ${NH_EXIT_POLICY}
  ${EndIf}
SectionEnd

; The identity of the folder on the stack, in its place: volume serial number
; and file index, the same for every spelling of one folder (8.3 names, case,
; `..`, links); "" when it cannot be read.
Function un.FolderId
  Exch $1
  Push $0
  Push $2
  Push $3
  Push $4
  ; FILE_READ_ATTRIBUTES, any sharing, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS (a folder).
  System::Call 'kernel32::CreateFileW(w r1, i 0x80, i 7, p 0, i 3, i 0x02000000, p 0) p.r0'
  StrCpy $1 ""
  ${If} $0 <> -1
    ; BY_HANDLE_FILE_INFORMATION: 13 DWORDs; the serial is the 8th, the index the 12th and 13th.
    System::Alloc 52
    Pop $2
    System::Call 'kernel32::GetFileInformationByHandle(p r0, p r2) i.r3'
    ${If} $3 <> 0
      System::Call '*$2(i, i, i, i, i, i, i, i .r1, i, i, i, i .r3, i .r4)'
      StrCpy $1 "$1:$3:$4"
    ${EndIf}
    System::Free $2
    System::Call 'kernel32::CloseHandle(p r0)'
  ${EndIf}
  Pop $4
  Pop $3
  Pop $2
  Pop $0
  Exch $1
FunctionEnd

; Within un.onInit: `var` becomes the InstallLocation of the entry under
; SHCTX when it names the folder that $INSTDIR names (its identity in $R1),
; "" otherwise.
!macro NH_ENTRY_OF_THIS_FOLDER var
  ReadRegStr ${var} SHCTX "${NH_UNINSTALL_KEY}" "InstallLocation"
  ${If} ${var} != ""
  ${AndIf} ${var} != $INSTDIR
    Push ${var}
    Call un.FolderId
    Pop $R3
    ${If} $R1 == ""
    ${OrIf} $R3 != $R1
      StrCpy ${var} ""
    ${EndIf}
  ${EndIf}
!macroend

; The uninstaller serves the installation it stands in: per machine when the
; HKLM entry names its folder, per user otherwise. The folder is compared by
; identity, as the uninstaller may be started through another spelling of its
; path; from then on $INSTDIR is the spelling that the installation wrote into
; the keys it compares with.
Function un.onInit
  Push $INSTDIR
  Call un.FolderId
  Pop $R1
  SetShellVarContext all
  !insertmacro NH_ENTRY_OF_THIS_FOLDER $R2
  ${If} $R2 != ""
    StrCpy $Mode "machine"
    StrCpy $INSTDIR $R2
    !insertmacro NH_REQUIRE_ADMIN
  ${Else}
    StrCpy $Mode "user"
    SetShellVarContext current
    !insertmacro NH_ENTRY_OF_THIS_FOLDER $R2
    ${If} $R2 != ""
      StrCpy $INSTDIR $R2
    ${EndIf}
  ${EndIf}
  ; The version folder and the leftovers are the entry's when it is this
  ; installation's; else this release's folder.
  StrCpy $VersionFolder ""
  StrCpy $Leftovers ""
  ${If} $R2 != ""
    ReadRegStr $VersionFolder SHCTX "${NH_UNINSTALL_KEY}" "VersionFolder"
    ReadRegStr $Leftovers SHCTX "${NH_UNINSTALL_KEY}" "LeftoverFolders"
  ${EndIf}
  ${If} $VersionFolder == ""
    StrCpy $VersionFolder "${NH_VERSION_FOLDER}"
  ${EndIf}
FunctionEnd

; Says what an uninstall leaves because it is in use. Run by an upgrade
; (under the name the upgrade gave it), it leaves that to the installer,
; which removes the folder once free.
!macro NH_STAYS folder
  StrCpy $0 "${folder} is in use and stays: delete it once the browsers have let it go."
  DetailPrint $0
  ${If} $EXEFILE != "${NH_PREVIOUS_UNINSTALLER}"
    !insertmacro NH_STDERR_LINE $0
  ${EndIf}
!macroend

Section Uninstall
  ReadRegDWORD $CreatedParents SHCTX "${NH_UNINSTALL_KEY}" "CreatedParents"
  !insertmacro NH_UNREGISTER_BROWSERS

  !insertmacro NH_REMOVE_PAYLOAD "$INSTDIR\$VersionFolder"
  Delete "$INSTDIR\$VersionFolder\${NH_UNINSTALLER}"
  RMDir "$INSTDIR\$VersionFolder"
  ${If} ${FileExists} "$INSTDIR\$VersionFolder\*.*"
    !insertmacro NH_STAYS "$INSTDIR\$VersionFolder"
  ${EndIf}
  Call un.SweepLeftovers
  ${If} $Leftovers != ""
    !insertmacro NH_STAYS "$Leftovers"
  ${EndIf}
  ; Programs right in the folder are an older layout's, left in use.
  !insertmacro NH_REMOVE_PAYLOAD "$INSTDIR"
  Delete "$INSTDIR\${NH_UNINSTALLER}"
  RMDir "$INSTDIR"

  ; A copy elsewhere does not take the live entry with it.
  ReadRegStr $0 SHCTX "${NH_UNINSTALL_KEY}" "InstallLocation"
  ${If} $0 == $INSTDIR
    DeleteRegKey SHCTX "${NH_UNINSTALL_KEY}"
  ${EndIf}
  !insertmacro NH_FOR_EACH_PARENT NH_REMOVE_CREATED
SectionEnd
