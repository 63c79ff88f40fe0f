// The proxy's command-line options: definitions, parsing, and hiding secret values from the
// process list.
#pragma once

#include "base/flags.h"

#include <cstdint>
#include <string>

namespace proxy {

struct Options {
  int64_t listenPort = 32190;
  int64_t listenStatusPort = 32323;
  std::string auth;
  std::string ombrixRelay;
  int64_t ombrixRelayPort = 443;
  std::string token;
  bool insecure = false;
  std::string certDataFile;
  bool verbose = false;
  // Files whose first line is the value of `token` / `auth`, so that the secret itself never
  // appears on the command line. Start-up reads them (readSecretFiles in proxy/startup.h).
  std::string tokenFile;
  std::string authFile;
  // The metrics endpoint's port; 0: no endpoint.
  int64_t listenMetricsPort = 0;
  // Where the access log goes: a path, "-" for standard output; empty: no access log.
  std::string accessLog;
  // Seconds that open tunnels may run on after SIGTERM before what is left is cut; 0 or less
  // cuts at once.
  int64_t drainTime = 10;
};

// The process's options: written once by ParseOptions() at start-up, only read afterwards.
Options& options();

// Defines the fourteen options (in order) on a parser that writes into |into|; |program| is named
// in the usage text.
base::FlagSet DefineOptions(std::string program, Options& into);

// Parses argv[1..] into |into| (by default the process's options). When the result says exit,
// the caller writes its stderrText to standard error and exits with its status. Value
// positions in the result are indices into argv.
base::FlagParseResult ParseOptions(int argc, const char* const* argv);
base::FlagParseResult ParseOptions(int argc, const char* const* argv, Options& into);

// The usage text for |argv|'s program name, for the missing relay/token exit.
std::string OptionsUsage(int argc, const char* const* argv);

// True when the options are complete enough to run: `ombrixRelay` is not empty, and `token`
// or `tokenFile` is not empty (the file is read later, at start-up).
bool HasRelayAndToken(const Options& o);

// The message line for a secret given both ways, "-token and -tokenFile cannot both be given"
// (or the same for -auth and -authFile); empty when there is no such conflict. An empty value
// counts as not given.
std::string SecretOptionConflict(const Options& o);

// Overwrites, inside argv itself, every value that |parsed| saw given to `token` or `auth`, so
// that other local users cannot read them from the process list. The option values already
// copied into Options are unaffected.
void ScrubSecretArgs(int argc, char** argv, const base::FlagParseResult& parsed);

}  // namespace proxy
