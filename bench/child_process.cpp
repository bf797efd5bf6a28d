#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace bench {
namespace {

constexpr int kReadyTimeoutMs = 5000;

} // namespace

ChildProcess::ChildProcess(const std::vector<std::string> &argv) : program_(argv.at(0)) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot make a pipe for " + program_);
    std::vector<char *> args;
    for (const std::string &arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("cannot start " + program_);
    if (pid_ == 0) {
        dup2(pipeFds[1], STDOUT_FILENO);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(pipeFds[1]);
    output_ = pipeFds[0];
}

ChildProcess::~ChildProcess() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    close(output_);
}

std::string ChildProcess::WaitUntilReady() {
    std::string line;
    char c = 0;
    while (true) {
        pollfd in{output_, POLLIN, 0};
        if (poll(&in, 1, kReadyTimeoutMs) <= 0 || read(output_, &c, 1) != 1)
            throw std::runtime_error(program_ + " did not get ready");
        if (c == '\n')
            break;
        line += c;
    }
    const std::string prefix = "ready ";
    if (line.compare(0, prefix.size(), prefix) != 0)
        throw std::runtime_error(program_ + " said \"" + line + "\" instead of ready");
    return line.substr(prefix.size());
}

void WaitForPath(const std::string &path) {
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + milliseconds(kReadyTimeoutMs);
    struct stat st {};
    while (stat(path.c_str(), &st) != 0) {
        if (steady_clock::now() > deadline)
            throw std::runtime_error(path + " did not appear");
        std::this_thread::sleep_for(milliseconds(10));
    }
}

} // namespace bench
