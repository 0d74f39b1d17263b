@ECHO OFF
REM MAIL.BAT: one mail run of TALVORN on the node in this folder, then what
REM its exit code asks for. Start it by hand, or from a scheduled task every
REM 15 minutes (TALVORN.TXT, the manual, tells more):
REM
REM   schtasks /create /sc minute /mo 15 /tn TALVORN /tr C:\TALVORN\MAIL.BAT
REM
REM A scheduled task starts in C:\Windows\System32 and shows its console to
REM nobody. So this file works in its own folder, keeps what the last run
REM printed in LASTRUN.OUT and LASTRUN.ERR and shows it, and adds it to
REM MAIL.ERR, with the date, when the run failed or printed a Warning: line.
REM It ends with 0 when the run went well, else with TALVORN's exit code.
REM Arguments go to TALVORN: MAIL.BAT /toss, MAIL.BAT /diag.
SETLOCAL
PUSHD "%~dp0"
SET TALVORN=%CD%
SET RESULT=0
SET ATTEND=
"%~dp0talvorn.exe" %* >LASTRUN.OUT 2>LASTRUN.ERR

REM The highest codes first: IF ERRORLEVEL n holds for n and every code
REM above it. Each branch takes the code before any other command.
IF ERRORLEVEL 103 GOTO FAILED
IF ERRORLEVEL 102 GOTO BOTH
IF ERRORLEVEL 101 GOTO RECEIVED
IF ERRORLEVEL 100 GOTO SENT
IF ERRORLEVEL 1 GOTO FAILED
SET CODE=0
SET DONE=nothing was moved
GOTO SHOW

:SENT
SET CODE=%ERRORLEVEL%
SET DONE=messages went to the gateway, none came in
GOTO SHOW

:RECEIVED
SET CODE=%ERRORLEVEL%
SET DONE=messages came in from the gateway, none went out
GOTO NEWMAIL

:BOTH
SET CODE=%ERRORLEVEL%
SET DONE=messages moved in both directions
GOTO NEWMAIL

:NEWMAIL
REM New mail is on the board: steps of your own for it go here.
GOTO SHOW

:FAILED
SET CODE=%ERRORLEVEL%
SET RESULT=%CODE%
SET DONE=it failed or was stopped, the lines above tell why (TALVORN.TXT: EXIT STATUS)
SET ATTEND=yes

:SHOW
TYPE LASTRUN.OUT
TYPE LASTRUN.ERR 1>&2
ECHO MAIL.BAT: talvorn ended with exit code %CODE%: %DONE%
FIND "Warning:" <LASTRUN.OUT >NUL
IF NOT ERRORLEVEL 1 SET ATTEND=yes
IF NOT DEFINED ATTEND GOTO END
>>MAIL.ERR ECHO ---- %DATE% %TIME%, exit code %CODE%
TYPE LASTRUN.OUT >>MAIL.ERR
TYPE LASTRUN.ERR >>MAIL.ERR
ECHO MAIL.BAT: this needs the sysop; kept in MAIL.ERR

:END
POPD
EXIT /B %RESULT%
