// The process's standard streams as a user's shell may hand them over: closed, or a pipe whose
// reader goes away.
#pragma once

namespace orvex::platform {

// Called first thing at start: opens /dev/null on each of descriptors 0 to 2 that is closed (so no
// file opened later, the log among them, lands on one and gets standard output's lines or passes
// to the programs we start), and ignores SIGPIPE (a write to a pipe whose reader has gone fails
// with that one write; it does not end the process).
void prepare_standard_streams();

}  // namespace orvex::platform
