/* A program that embeds the library as any other would: it names the
 * version its header gives, then tests the archive named on its command
 * line and exits with the call's result. */
#include <corvix.h>
#include <stdio.h>

#if !defined(CORVIX_VERSION_MAJOR) || !defined(CORVIX_VERSION_MINOR) || !defined(CORVIX_VERSION_STRING)
#error "corvix.h names no version"
#endif

int main(int argc, char **argv) {
    char name[] = "consumer", test[] = "-t";
    char *words[] = {name, test, argc > 1 ? argv[1] : NULL, NULL};
    printf("corvix.h %s %d %d.%d\n", CORVIX_VERSION_STRING, CORVIX_VERSION_NUMBER, CORVIX_VERSION_MAJOR,
           CORVIX_VERSION_MINOR);
    fflush(stdout);
    int result = Corvix(argc > 1 ? 3 : 2, words);
    return result == CORVIX_OK ? 0 : result;
}
