#pragma once
// The whole process: names the run's files, opens the log, runs one cleaning
// run, restarts when asked and turns an escaped exception into exit 255.
int entryPoint(int argc, wchar_t** argv);
