// vantor-sim: a simulated PLC on the other end of a serial line, or of a TCP
// connection.

#include "serial_link.h"
#include "sim_options.h"
#include "simulator.h"
#include "tcp_server.h"

#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>

namespace {

constexpr int kExitStopped = 0;
constexpr int kExitLineError = 1;
constexpr int kExitBadOptions = 2;

sim::SignalFlags signalFlags;

void RequestStop(int) { signalFlags.stop = 1; }
void SwitchDownStations(int) { signalFlags.downSwitches = signalFlags.downSwitches + 1; }

// Without SA_RESTART, so that a signal also ends the wait it interrupts.
void InstallStopHandlers() {
    struct sigaction action {};
    action.sa_handler = RequestStop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    action.sa_handler = SwitchDownStations;
    sigaction(SIGUSR1, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

int Serve(const sim::SimOptions &options) {
    InstallStopHandlers();
    if (options.tcpPort >= 0 || options.modbusTcpPort >= 0) {
        try {
            if (options.tcpPort >= 0)
                sim::ServeRtuOverTcp(options, signalFlags);
            else
                sim::ServeModbusTcp(options, signalFlags);
        } catch (const sim::LinkError &error) {
            std::fprintf(stderr, "vantor-sim: %s\n", error.what());
            return kExitLineError;
        }
        return kExitStopped;
    }
    std::optional<sim::SerialLink> link;
    try {
        link.emplace(
            options.ptyLink.empty()
                ? sim::SerialLink::OpenDevice(options.device, options.line)
                : sim::SerialLink::CreatePty(options.ptyLink, options.ptyGroup, options.ptyMode));
    } catch (const sim::LinkError &error) {
        std::fprintf(stderr, "vantor-sim: %s\n", error.what());
        return kExitLineError;
    }
    sim::Simulator simulator(options, link->Fd(), signalFlags);
    std::printf("ready %s\n", link->Name().c_str());
    std::fflush(stdout);

    int status = kExitStopped;
    try {
        simulator.Run();
    } catch (const std::exception &error) {
        std::fprintf(stderr, "vantor-sim: %s: %s\n", link->Name().c_str(), error.what());
        status = kExitLineError;
    }
    if (options.verbosity != sim::Verbosity::Quiet)
        std::fprintf(stderr, "%s\n", simulator.Summary().c_str());
    return status;
}

} // namespace

int main(int argc, char **argv) {
    sim::SimOptions options;
    try {
        options = sim::ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const sim::OptionError &error) {
        std::fprintf(stderr, "vantor-sim: %s\n", error.what());
        return kExitBadOptions;
    }
    if (options.help) {
        std::fputs(sim::UsageText().c_str(), stdout);
        return kExitStopped;
    }
    try {
        return Serve(options);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "vantor-sim: %s\n", error.what());
        return kExitLineError;
    }
}
