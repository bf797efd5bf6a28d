// The run of vantor-poll once the line is open and the session set up: the
// one-shot requests of the command line, then the cyclic run with its
// reports, commands and gateway, to the exit code.
#ifndef VANTOR_POLL_CYCLIC_RUN_H
#define VANTOR_POLL_CYCLIC_RUN_H

#include "config/options.h"
#include "engine/poll_session.h"
#include "line/link.h"

namespace vantor::poll {

// What the session reads of the command line.
SessionSettings SessionSettingsOf(const Options &options);

// Returns the program's exit code.
int RunPolling(PollSession &session, Link &line, const Options &options);

} // namespace vantor::poll

#endif
