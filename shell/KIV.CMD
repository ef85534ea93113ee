@echo off
rem KIV.CMD: the calling script of zera2 for cmd (Windows, OS/2).
rem zera2 cannot change the directory of the shell that runs it, so it
rem writes two lines into the file named by -o: "@X:", the change of drive,
rem and '@cd "\PATH"', the change of directory. After a choice that ended
rem with status 0 this script reads them as data and makes the two changes
rem itself, then deletes the file; the file is never run, so cmd expands
rem nothing in the name.
rem A search that finds nothing, or a directory gone since the last build,
rem makes zera2 rebuild the tree files it read, once, and search again;
rem KIV_REFRESH=no turns that off, and a miss then only names their ages.
rem ZERA2_MISS asks for either, for this one call: setlocal keeps it here,
rem and its endlocal comes before the changes, which it would undo.
rem The file lies in %TEMP%, the user's own folder, and lives only until
rem the changes are made.
set "KIV_FILE=%TEMP%\kiv%RANDOM%%RANDOM%.cmd"
if exist "%KIV_FILE%" del "%KIV_FILE%"
setlocal
set "ZERA2_MISS=refresh"
if /i "%KIV_REFRESH%"=="no" set "ZERA2_MISS=age"
zera2.exe "-o%KIV_FILE%" %*
endlocal & set "KIV_STATUS=%ERRORLEVEL%"
if not "%KIV_STATUS%"=="0" goto kiv_end
if not exist "%KIV_FILE%" goto kiv_end
for %%F in ("%KIV_FILE%") do if %%~zF==0 goto kiv_end
rem for /f splits each line at its "@" and first blank: the drive line
rem gives X: alone, the directory line gives cd and "\PATH". A value of
rem for is not expanded again, so %, ^, & and ( ) in the name stay as they
rem are; only delayed expansion (cmd /V:ON) would still take the ! in it,
rem and it is off here. pushd holds the directory reached across the
rem endlocal, which goes back to the old one, and popd returns to it;
rem cd . then makes the drive keep it for a later change of drive.
setlocal DisableDelayedExpansion
for /f "usebackq tokens=1* delims=@ " %%A in ("%KIV_FILE%") do (
    if "%%~B"=="" (
        %%A
    ) else (
        cd "%%~B"
    )
)
pushd .
endlocal
popd
cd .
:kiv_end
if exist "%KIV_FILE%" del "%KIV_FILE%"
set "KIV_FILE="
for %%S in (%KIV_STATUS%) do (set "KIV_STATUS=" & exit /b %%S)
