// recorder-runner: the outside runner of the video recorder, for a sandbox.
// Every 50 ms it looks at the stop file <root>/tmp/kill_video and then at the
// recording command file <root>/tmp/recording_on:
//   - a stop file that begins with "KILL": the running recorder (its whole
//     process group) is stopped and the stop file deleted;
//   - a new or changed command file: the running recorder is stopped and the
//     command line is run by /bin/sh -c in a process group of its own, with
//     the working folder <root>/sim/runner.
// A command file is run only when it is a regular file of this account that
// no other account can read or write, and only when its line starts the
// sandbox's recorder (<root>/home/debian/openRTSP). What it does goes to
// <root>/sim/recorder-runner.log (never the command line: it holds a password).
//
// Usage: recorder-runner --root DIR
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t stop = 0;
void on_signal(int) { stop = 1; }

std::string root;
pid_t recorder = -1;

void note(const std::string& text) {
    if (FILE* f = fopen((root + "/sim/recorder-runner.log").c_str(), "a")) {
        fprintf(f, "%s\n", text.c_str());
        fclose(f);
    }
}

void stop_recorder(const char* why) {
    if (recorder <= 0) return;
    kill(-recorder, SIGTERM);
    for (int i = 0; i < 100 && waitpid(recorder, nullptr, WNOHANG) == 0; ++i) usleep(20000);
    if (waitpid(recorder, nullptr, WNOHANG) == 0) {
        kill(-recorder, SIGKILL);
        waitpid(recorder, nullptr, 0);
    }
    note(std::string("stopped recorder ") + std::to_string(recorder) + " (" + why + ")");
    recorder = -1;
}

// Reads a whole file opened without following a link; false when it is not a
// private regular file of this account.
bool read_private(const std::string& path, std::string* out, struct stat* st) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = fstat(fd, st) == 0 && S_ISREG(st->st_mode) && st->st_uid == geteuid() && (st->st_mode & 077) == 0;
    out->clear();
    char buf[4096];
    ssize_t n;
    while (ok && (n = read(fd, buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
    close(fd);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--root") == 0 && i + 1 < argc) root = argv[++i];
    }
    if (root.empty()) {
        fprintf(stderr, "usage: recorder-runner --root DIR\n");
        return 2;
    }
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);
    const std::string command_path = root + "/tmp/recording_on";
    const std::string stop_path = root + "/tmp/kill_video";
    const std::string program = root + "/home/debian/openRTSP ";
    const std::string workdir = root + "/sim/runner";
    mkdir(workdir.c_str(), 0700);

    struct timespec last_seen{};
    ino_t last_ino = 0;
    off_t last_size = -1;
    bool last_refused = false;
    while (!stop) {
        if (recorder > 0 && waitpid(recorder, nullptr, WNOHANG) == recorder) {
            note("recorder " + std::to_string(recorder) + " ended by itself");
            recorder = -1;
        }
        int sfd = open(stop_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (sfd >= 0) {
            char head[4] = {};
            bool kill_it = read(sfd, head, sizeof head) == 4 && memcmp(head, "KILL", 4) == 0;
            close(sfd);
            if (kill_it) {
                stop_recorder("KILL");
                unlink(stop_path.c_str());
            }
        }
        std::string line;
        struct stat st{};
        int present = lstat(command_path.c_str(), &st) == 0;
        bool changed = present && (st.st_ino != last_ino || st.st_size != last_size ||
                                   st.st_mtim.tv_sec != last_seen.tv_sec || st.st_mtim.tv_nsec != last_seen.tv_nsec);
        if (changed) {
            last_ino = st.st_ino;
            last_size = st.st_size;
            last_seen = st.st_mtim;
            if (!read_private(command_path, &line, &st)) {
                if (!last_refused) note("refused command file: not a private regular file of this account");
                last_refused = true;
            } else if (line.compare(0, program.size(), program) != 0) {
                note("refused command file: it does not start the recorder");
            } else {
                last_refused = false;
                stop_recorder("new command file");
                pid_t pid = fork();
                if (pid == 0) {
                    setpgid(0, 0);
                    if (chdir(workdir.c_str()) != 0) _exit(126);
                    execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
                    _exit(127);
                }
                if (pid > 0) {
                    setpgid(pid, pid);
                    recorder = pid;
                    note("started recorder " + std::to_string(pid));
                }
            }
        }
        usleep(50000);
    }
    stop_recorder("runner stopping");
    return 0;
}
