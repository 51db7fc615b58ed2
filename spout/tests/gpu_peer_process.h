// Starting the other processes of the GPU tests (gpu_sharing_peer,
// gpu_hostile_peer).
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

extern char** environ;

namespace gpu_test {

// A peer process of the GPU tests, started with exec so that it shares
// nothing with the test process but the environment (SPOUT_NAMESPACE
// among it); killed (SIGKILL) and reaped when it goes out of scope.
class PeerProcess {
public:
    PeerProcess(const char* program, std::vector<std::string> args, const std::vector<std::string>& extra_env = {}) {
        args.insert(args.begin(), program);
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_strings(extra_env);
        for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
        std::vector<char*> envp;
        for (std::string& e : env_strings) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawn(&pid_, program, nullptr, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    }
    ~PeerProcess() { kill(); }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;
    bool started() const { return pid_ > 0; }
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // The exit status once it ended by itself; -1 when a signal ended it.
    int wait() {
        int status = 0;
        if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_) return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
};

}  // namespace gpu_test
