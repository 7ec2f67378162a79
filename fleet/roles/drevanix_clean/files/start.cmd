@echo off
rem Runs the program with its output in a file and keeps its full exit code.
"%~dp0DrevanixCleaner.exe" %* > output.txt 2>&1 < nul
echo %ERRORLEVEL% > exit-code.txt
