@echo off
rem KIV.CMD: the calling script of zera2 for cmd (Windows, OS/2).
rem zera2 cannot change the directory of the shell that runs it, so it
rem writes two commands into the file named by -o; after a choice that
rem ended with status 0 this script runs them here, then deletes the file.
rem A search that finds nothing, or a directory gone since the last build,
rem makes zera2 rebuild the tree files it read, once, and search again;
rem KIV_REFRESH=no turns that off, and a miss then only names their ages.
rem ZERA2_MISS asks for either, for this one call: setlocal keeps it here,
rem and its endlocal comes before the commands, which it would undo.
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
call "%KIV_FILE%"
:kiv_end
if exist "%KIV_FILE%" del "%KIV_FILE%"
set "KIV_FILE="
for %%S in (%KIV_STATUS%) do (set "KIV_STATUS=" & exit /b %%S)
