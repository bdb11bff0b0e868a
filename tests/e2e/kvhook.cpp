// A hook program for the end-to-end tests, linked statically so that it runs
// inside a site root that holds no shell, no libraries and no /dev.
//
// It follows the plan in the file named like the program plus ".plan", one
// step a line:
//   say TEXT      print TEXT and a line feed
//   args          print the arguments as "[a][b]..." on one line
//   env NAME      print the value of NAME
//   stdin         print "stdin: eof" when standard input is at its end at
//                 once, "stdin: data" when it has bytes, "stdin: error"
//   record PATH   append the arguments joined by "|" as a line to PATH
//   sleep SECONDS wait (fractions allowed)
//   kill SIGNAL   raise the signal
//   exit N        exit with status N
//   exit-arg N    exit with the number given as argument N
//   exit-if N TEXT STATUS  exit with STATUS when argument N contains TEXT
// At the end of the plan the program exits with status 0.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>

int main(int argc, char **argv) {
    std::string plan_path = std::string(argv[0]) + ".plan";
    FILE *plan = fopen(plan_path.c_str(), "r");
    if (!plan) {
        printf("no plan %s: %s\n", plan_path.c_str(), strerror(errno));
        return 99;
    }
    char line[4096];
    while (fgets(line, sizeof line, plan)) {
        line[strcspn(line, "\n")] = 0;
        std::string step = line;
        std::string word = step.substr(0, step.find(' '));
        std::string rest = step.size() > word.size() ? step.substr(word.size() + 1) : "";
        if (word == "say") {
            printf("%s\n", rest.c_str());
        } else if (word == "args") {
            for (int i = 1; i < argc; ++i) printf("[%s]", argv[i]);
            printf("\n");
        } else if (word == "env") {
            const char *v = getenv(rest.c_str());
            printf("%s\n", v ? v : "(unset)");
        } else if (word == "stdin") {
            char c;
            ssize_t n = read(0, &c, 1);
            printf("stdin: %s\n", n == 0 ? "eof" : n > 0 ? "data" : "error");
        } else if (word == "record") {
            FILE *out = fopen(rest.c_str(), "a");
            if (out) {
                for (int i = 1; i < argc; ++i) fprintf(out, "%s%s", i > 1 ? "|" : "", argv[i]);
                fprintf(out, "\n");
                fclose(out);
            }
        } else if (word == "sleep") {
            double s = atof(rest.c_str());
            timespec ts{static_cast<time_t>(s), static_cast<long>((s - static_cast<time_t>(s)) * 1e9)};
            while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {}
        } else if (word == "kill") {
            fflush(stdout);
            raise(atoi(rest.c_str()));
        } else if (word == "exit") {
            fflush(stdout);
            return atoi(rest.c_str());
        } else if (word == "exit-if") {
            char text[1024];
            int n = 0, status = 0;
            if (sscanf(rest.c_str(), "%d %1023s %d", &n, text, &status) == 3 && n < argc && strstr(argv[n], text)) {
                fflush(stdout);
                return status;
            }
        } else if (word == "exit-arg") {
            int i = atoi(rest.c_str());
            fflush(stdout);
            return i < argc ? atoi(argv[i]) : 98;
        }
        fflush(stdout);
    }
    return 0;
}
