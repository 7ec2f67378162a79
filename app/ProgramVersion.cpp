/*
 * Prints the version, the build commit and the SHA-256 of the program's file on standard output,
 * and answers RunFailed when that file could not be read.
 */
#include "app/ProgramVersion.h"

#include "app/BuildIdentity.h"
#include "app/CleaningRun.h"
#include "base/Version.h"
#include "platform/fs/ProgramFile.h"

#include <cstdio>
#include <string>

int showProgramVersion()
{
    printf("Version: %s\nCommit: %s\n", DREVANIX_VERSION_STRING, buildCommit());
    const ProgramFileDigest digest = digestProgramFile();
    int code = 0;
    if (digest.error == 0) {
        std::string hex;
        const char digits[] = "0123456789abcdef";
        // Each byte becomes two lowercase hex digits, high nibble first: 0x3A gives "3a".
        for (uint8_t byte : digest.sha256) {
            hex += digits[byte >> 4];
            hex += digits[byte & 0x0F];
        }
        printf("SHA-256: %s\n", hex.c_str());
    } else {
        printf("SHA-256: the program's file could not be read (error %lu)\n", digest.error);
        code = RunFailed;
    }
    fflush(stdout);
    return code;
}
