// A hook program for the end-to-end tests, linked statically so that it runs
// inside a site root that holds no shell, no libraries and no /dev.
//
// It follows the plan in the file named like the program plus ".plan", one
// step a line:
//   say TEXT      print TEXT and a line feed
//   bytes TEXT    print TEXT with \r \n \t \\ and \xHH decoded (no line feed)
//   spew N TEXT   print N lines of TEXT (written in large blocks)
//   pidfile PATH  write the program's pid to PATH
//   background    the rest of the plan runs in a child with standard input,
//                 output and error closed; the program itself exits 0
//   close         close standard output and standard error
//   setsid        leave the program's session and process group
//   ignore SIGNAL ignore the signal from here on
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
        } else if (word == "bytes") {
            std::string out;
            for (size_t i = 0; i < rest.size(); ++i) {
                if (rest[i] != '\\' || i + 1 == rest.size()) {
                    out += rest[i];
                    continue;
                }
                char c = rest[++i];
                if (c == 'r') out += '\r';
                else if (c == 'n') out += '\n';
                else if (c == 't') out += '\t';
                else if (c == 'x' && i + 2 < rest.size()) {
                    out += static_cast<char>(strtol(rest.substr(i + 1, 2).c_str(), nullptr, 16));
                    i += 2;
                } else out += c;
            }
            fwrite(out.data(), 1, out.size(), stdout);
        } else if (word == "spew") {
            long n = atol(rest.c_str());
            std::string text = rest.substr(rest.find(' ') + 1) + "\n";
            std::string block;
            for (long i = 0; i < n; ++i) {
                block += text;
                if (block.size() >= 65536 || i + 1 == n) {
                    if (fwrite(block.data(), 1, block.size(), stdout) != block.size()) return 97;
                    block.clear();
                }
            }
        } else if (word == "pidfile") {
            FILE *out = fopen(rest.c_str(), "w");
            if (out) {
                fprintf(out, "%d\n", static_cast<int>(getpid()));
                fclose(out);
            }
        } else if (word == "background") {
            fflush(stdout);
            pid_t child = fork();
            if (child != 0) return child < 0 ? 96 : 0;
            for (int fd = 0; fd < 3; ++fd) close(fd);
        } else if (word == "close") {
            fflush(stdout);
            close(1);
            close(2);
        } else if (word == "setsid") {
            if (setsid() < 0) return 95;
        } else if (word == "ignore") {
            signal(atoi(rest.c_str()), SIG_IGN);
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
