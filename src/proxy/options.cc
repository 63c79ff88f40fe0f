/*
 * Defines the command-line options once and uses that definition for parsing and for the usage
 * text. Parsing fills an Options and returns the positions of the string values in argv;
 * ScrubSecretArgs later needs those positions with the same argv to overwrite the secrets in
 * place. The remaining functions check a filled Options for missing or conflicting values.
 */
#include "proxy/options.h"

#include <cstring>
#include <string_view>
#include <vector>

namespace proxy {

namespace {

// A caller of exec may pass an empty argument list, so both argc and argv[0] are checked; the name
// is then empty.
std::string ProgramName(int argc, const char* const* argv) {
  return argc > 0 && argv[0] != nullptr ? argv[0] : "";
}

}  // namespace

Options& options() {
  static Options instance;
  return instance;
}

// The returned parser keeps pointers to the fields of |o|, so |o| must outlive its use.
base::FlagSet DefineOptions(std::string program, Options& o) {
  base::FlagSet fs(std::move(program));
  fs.Int("listenPort", &o.listenPort, 32190, "Port to listen on for HTTP CONNECT requests");
  fs.Int("listenStatusPort", &o.listenStatusPort, 32323,
         "Port to listen on for proxy status requests");
  fs.String("auth", &o.auth, "", "Authentication for proxy access, in format username:password");
  fs.String("ombrixRelay", &o.ombrixRelay, "", "Ombrix Relay server to connect to");
  fs.Int("ombrixRelayPort", &o.ombrixRelayPort, 443, "Ombrix Relay server port to connect to");
  fs.String("token", &o.token, "", "Ombrix Relay authentication token");
  fs.Bool("insecure", &o.insecure, false, "Ignore check of Relay server certificate?");
  fs.String("certDataFile", &o.certDataFile, "", "File containing cert data for TLS cert pinning");
  fs.Bool("verbose", &o.verbose, false, "Whether to log at DEBUG level");
  fs.String("tokenFile", &o.tokenFile, "",
            "File whose first line is the Ombrix Relay authentication token");
  fs.String("authFile", &o.authFile, "",
            "File whose first line is the proxy access authentication, in format "
            "username:password");
  fs.Int("listenMetricsPort", &o.listenMetricsPort, 0,
         "Port to listen on for Prometheus metrics requests (0: no metrics endpoint)");
  fs.String("accessLog", &o.accessLog, "",
            "File to append a line to for each finished tunnel or forwarded request (- for "
            "standard output)");
  fs.Int("drainTime", &o.drainTime, 10,
         "Seconds that open tunnels may go on after SIGTERM before they are cut (0: at once)");
  return fs;
}

base::FlagParseResult ParseOptions(int argc, const char* const* argv) {
  return ParseOptions(argc, argv, options());
}

base::FlagParseResult ParseOptions(int argc, const char* const* argv, Options& into) {
  const base::FlagSet fs = DefineOptions(ProgramName(argc, argv), into);
  std::vector<std::string_view> args;
  // Views into argv, not copies; the program name is left out, so args[0] is argv[1].
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  base::FlagParseResult r = fs.Parse(args);
  // Report positions against argv, which has the program name in front.
  for (auto& span : r.stringValues) span.arg += 1;
  // The same shift as for the spans: for "prog -verbose file", "file" is args[1] but argv[2].
  r.firstUnparsed += 1;
  return r;
}

std::string OptionsUsage(int argc, const char* const* argv) {
  // Throwaway target for the definitions, so that asking for the usage text leaves the process's
  // options alone.
  Options scratch;
  return DefineOptions(ProgramName(argc, argv), scratch).Usage();
}

bool HasRelayAndToken(const Options& o) {
  return (!o.token.empty() || !o.tokenFile.empty()) && !o.ombrixRelay.empty();
}

// The token pair is looked at first; when both pairs conflict, only that one is reported.
std::string SecretOptionConflict(const Options& o) {
  if (!o.token.empty() && !o.tokenFile.empty()) {
    return "-token and -tokenFile cannot both be given";
  }
  if (!o.auth.empty() && !o.authFile.empty()) return "-auth and -authFile cannot both be given";
  return "";
}

void ScrubSecretArgs(int argc, char** argv, const base::FlagParseResult& parsed) {
  for (const auto& span : parsed.stringValues) {
    // The exact names only: the values of tokenFile and authFile are paths, not secrets, and stay
    // readable.
    if (span.name != "token" && span.name != "auth") continue;
    if (span.arg >= static_cast<size_t>(argc) || argv[span.arg] == nullptr) continue;
    char* arg = argv[span.arg];
    const size_t len = std::strlen(arg);
    // Written as a subtraction so that offset + length cannot wrap around. For "-token=abc" with
    // offset 7 and length 3, len is 10 and 3 <= 10 - 7 holds.
    if (span.offset > len || span.length > len - span.offset) continue;
    // Keeps the argument's length and its terminator: "-token=abc" becomes "-token=xxx".
    std::memset(arg + span.offset, 'x', span.length);
  }
}

}  // namespace proxy
