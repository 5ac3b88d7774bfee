@echo off
rem Runs replybot.exe from this folder (which holds config.json) for ever:
rem when the bot ends (it could not start its session, or config.json is
rem wrong), it is started again a minute later. Log lines are appended to
rem replybot.log beside it.
cd /d "%~dp0"
:again
replybot.exe >> replybot.log 2>&1
rem A minute's pause that, unlike timeout, also works without a console.
ping -n 61 127.0.0.1 >nul
goto again
