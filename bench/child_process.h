// A helper process of a benchmark run (the slave, socat), stopped and reaped
// when the run is done with it.
#ifndef VANTOR_BENCH_CHILD_PROCESS_H
#define VANTOR_BENCH_CHILD_PROCESS_H

#include <string>
#include <vector>

#include <sys/types.h>

namespace bench {

class ChildProcess {
  public:
    // Starts `argv`; its standard output comes to us.
    explicit ChildProcess(const std::vector<std::string> &argv);
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // The text after "ready " in its first line of output, or throws when it
    // ends or says nothing else within a few seconds.
    std::string WaitUntilReady();

  private:
    pid_t pid_ = -1;
    int output_ = -1;
    std::string program_;
};

// Waits up to a few seconds for `path` to exist; throws if it does not.
void WaitForPath(const std::string &path);

} // namespace bench

#endif
