/*
 * Wide-character entry point; exits with the result of entryPoint.
 */
#include "app/EntryPoint.h"

int wmain(int argc, wchar_t** argv) { return entryPoint(argc, argv); }
