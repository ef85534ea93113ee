@echo off
rem KIV.CMD: the calling script of zera2 for cmd (Windows, OS/2).
rem zera2 cannot change the directory of the shell that runs it, so it
rem writes two commands into the file named by -o; after a choice that
rem ended with status 0 this script runs them here, then deletes the file.
rem No setlocal: its endlocal would undo the change of directory.
set "KIV_FILE=%TEMP%\kiv%RANDOM%%RANDOM%.cmd"
if exist "%KIV_FILE%" del "%KIV_FILE%"
zera2.exe "-o%KIV_FILE%" %*
set "KIV_STATUS=%ERRORLEVEL%"
if not "%KIV_STATUS%"=="0" goto kiv_end
if not exist "%KIV_FILE%" goto kiv_end
for %%F in ("%KIV_FILE%") do if %%~zF==0 goto kiv_end
call "%KIV_FILE%"
:kiv_end
if exist "%KIV_FILE%" del "%KIV_FILE%"
set "KIV_FILE="
for %%S in (%KIV_STATUS%) do (set "KIV_STATUS=" & exit /b %%S)
