// Stands in for pkexec in the administrator-swap test: installed setuid root by the test, it runs
// its arguments as root with a clean environment, as the real one does once the user agreed, and
// records them, one per line, in $STAND_IN_RECORDS/pkexec.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fputs("usage: pkexec PROGRAM [ARGUMENT]...\n", stderr);
        return 127;
    }
    if (const char* records = std::getenv("STAND_IN_RECORDS"); records != nullptr) {
        const std::string path = std::string(records) + "/pkexec";
        if (std::FILE* file = std::fopen(path.c_str(), "a"); file != nullptr) {
            for (int index = 1; index < argc; ++index) {
                std::fprintf(file, "%s\n", argv[index]);
            }
            std::fclose(file);
        }
    }
    if (::setgid(0) != 0 || ::setuid(0) != 0) {
        std::perror("pkexec stand-in: cannot become root (is it setuid root?)");
        return 127;
    }
    ::clearenv();
    ::setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
    ::execv(argv[1], argv + 1);
    std::perror("pkexec stand-in: cannot run the program");
    return 127;
}
