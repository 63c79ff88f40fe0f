// The Debian package as scripts/package.sh builds it around the program under test: its files
// and their modes, its computed dependencies, its conffile, a man page that renders without
// warnings and documents every option; and, when the test runs as root, installing it into
// this system, checking the installed files and the unit, and removing and purging it again.
#include "support/notify_listener.h"
#include "support/origin_server.h"
#include "support/process.h"
#include "support/proxy_process.h"
#include "support/tcp_client.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fnmatch.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Result {
  int status = -1000;  // -1000: did not end in time
  std::string out;
  std::string err;
};

// Runs |argv| (argv[0] is a path) with |env| added to the environment, until it ends.
Result RunCommand(std::vector<std::string> argv, std::vector<std::string> env = {},
                  std::chrono::milliseconds timeout = 120s) {
  testsupport::Process p(std::move(argv), std::move(env));
  Result r;
  if (auto st = p.Wait(timeout)) r.status = *st;
  r.out = p.Stdout();
  r.err = p.Stderr();
  return r;
}

std::string Describe(const Result& r) {
  return "status " + std::to_string(r.status) + "\nstdout:\n" + r.out + "\nstderr:\n" + r.err;
}

// Builds the package of the program under test into |dir|; its path, or empty on failure.
std::string BuildPackage(const std::string& dir) {
  const Result r =
      RunCommand({"/bin/bash", std::string(RELAY_SOURCE_DIR) + "/scripts/package.sh", dir},
                 {std::string("RELAY_PROXY_BIN=") + RELAY_PROXY_BIN});
  EXPECT_EQ(r.status, 0) << Describe(r);
  if (r.status != 0) return "";
  std::string last;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) last = line;
  return last;
}

// Every file and directory the package holds, with its mode as ls shows it ("-rw-r--r--").
struct Entry {
  std::string path;  // as installed: "/usr/bin/relay-proxy", "/etc/relay-proxy"
  std::string mode;
};
const std::string kManPage = "/usr/share/man/man1/relay-proxy.1.gz";
const std::vector<Entry> kFiles = {
    {"/usr/bin/relay-proxy", "-rwxr-xr-x"},
    {kManPage, "-rw-r--r--"},
    {"/lib/systemd/system/relay-proxy.service", "-rw-r--r--"},
    {"/lib/systemd/system/relay-proxy.socket", "-rw-r--r--"},
    {"/etc/default/relay-proxy", "-rw-r--r--"},
    {"/usr/share/doc/relay-proxy/copyright", "-rw-r--r--"},
    {"/usr/share/doc/relay-proxy/examples/auth.conf", "-rw-r--r--"},
};
// The secrets' directory, which only root may enter, and the one for a certificate to pin,
// which the service reads itself.
const Entry kSecretsDir = {"/etc/relay-proxy", "drwx------"};
const Entry kPinDir = {"/etc/ssl/relay-proxy", "drwxr-xr-x"};

std::string ModeText(mode_t m) {
  std::string s = S_ISDIR(m) ? "d" : S_ISREG(m) ? "-" : "?";
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) s += (m & (0400 >> i)) ? rwx[i] : '-';
  return s;
}

// The option names of the usage text ("auth", "authFile", ...) with the default it shows,
// empty for none.
std::map<std::string, std::string> UsageOptions(const std::string& program) {
  const Result r = RunCommand({program, "-h"});
  EXPECT_EQ(r.status, 0) << Describe(r);
  std::map<std::string, std::string> options;
  const std::regex name(R"(^  -(\w+))"), def(R"(\(default ([^)]*)\)$)");
  std::istringstream lines(r.err);
  std::string current;
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, name)) {
      current = m[1];
      options[current] = "";
    } else if (!current.empty() && std::regex_search(line, m, def)) {
      options[current] = m[1];
    }
  }
  return options;
}

// Renders the man page |page| (a path, or a page name with |local| false) with man's warnings
// on; the text, after checking that man printed no warning.
std::string RenderManPage(const std::string& page, bool local) {
  std::vector<std::string> argv = {"/usr/bin/man", "--warnings"};
  if (local) argv.push_back("-l");
  argv.push_back(page);
  const Result r = RunCommand(argv, {"MANWIDTH=80", "MANPAGER=cat", "PAGER=cat", "LC_ALL=C.UTF-8"});
  EXPECT_EQ(r.status, 0) << Describe(r);
  EXPECT_EQ(r.err, "") << "man warned";
  return r.out;
}

// The page names every option of the usage text and each default the usage text shows.
void ExpectPageDocumentsOptions(const std::string& page, const std::string& program) {
  const auto options = UsageOptions(program);
  EXPECT_GE(options.size(), 11u);
  for (const auto& [option, def] : options) {
    EXPECT_TRUE(std::regex_search(page, std::regex("(^|\\s)-" + option + "\\b")))
        << "the page does not name -" << option;
    if (!def.empty()) {
      EXPECT_NE(page.find("Default: " + def + "."), std::string::npos)
          << "the page does not give the default of -" << option << ", " << def;
    }
  }
}

TEST(Package, HoldsTheProgramItsPageItsUnitAndItsConfiguration) {
  testsupport::TempDir out;
  ASSERT_FALSE(out.path().empty());
  const std::string deb = BuildPackage(out.path());
  ASSERT_THAT(deb, StartsWith(out.path() + "/relay-proxy_"));

  // Exactly the expected files, owned by root, with their modes.
  const Result list = RunCommand({"/usr/bin/dpkg-deb", "--contents", deb});
  ASSERT_EQ(list.status, 0) << Describe(list);
  std::map<std::string, std::string> modes;  // path -> mode
  std::istringstream lines(list.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string mode, owner, size, date, time, path;
    fields >> mode >> owner >> size >> date >> time >> path;
    EXPECT_EQ(owner, "root/root") << line;
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    if (mode[0] != 'd' || path == "." + kSecretsDir.path || path == "." + kPinDir.path) {
      modes[path.substr(1)] = mode;
    }
  }
  std::map<std::string, std::string> want;
  for (const Entry& e : kFiles) want[e.path] = e.mode;
  want[kSecretsDir.path] = kSecretsDir.mode;
  want[kPinDir.path] = kPinDir.mode;
  EXPECT_EQ(modes, want);

  const Result fields =
      RunCommand({"/usr/bin/dpkg-deb", "--field", deb, "Package", "Architecture"});
  const Result arch = RunCommand({"/usr/bin/dpkg", "--print-architecture"});
  EXPECT_EQ(fields.out, "Package: relay-proxy\nArchitecture: " + arch.out);
  // Dependencies come from the libraries the program loads.
  const Result depends = RunCommand({"/usr/bin/dpkg-deb", "--field", deb, "Depends"});
  for (const char* lib : {"libc6 (>= ", "libssl3 (>= ", "libnghttp2-14 (>= ", "libstdc++6 (>= "}) {
    EXPECT_THAT(depends.out, HasSubstr(lib));
  }
  const Result conffiles = RunCommand({"/usr/bin/dpkg-deb", "--info", deb, "conffiles"});
  EXPECT_EQ(conffiles.out, "/etc/default/relay-proxy\n");

  // The packaged program runs, and its page renders cleanly and covers its options.
  testsupport::TempDir tree;
  const Result unpack = RunCommand({"/usr/bin/dpkg-deb", "--extract", deb, tree.path()});
  ASSERT_EQ(unpack.status, 0) << Describe(unpack);
  const std::string program = tree.path() + "/usr/bin/relay-proxy";
  const std::string page = RenderManPage(tree.path() + kManPage, true);
  EXPECT_THAT(page, StartsWith("RELAY-PROXY(1)"));
  ExpectPageDocumentsOptions(page, program);
}

bool Installed(const std::string& package) {
  const Result r = RunCommand({"/usr/bin/dpkg-query", "--show", "--showformat=${Status}", package});
  return r.status == 0 && r.out.find("not-installed") == std::string::npos;
}

// Runs dpkg with |args|, waiting out (bounded) another dpkg or apt that holds its lock.
Result Dpkg(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/dpkg");
  Result r;
  for (int i = 0; i < 60; ++i) {
    r = RunCommand(args, {"DEBIAN_FRONTEND=noninteractive"});
    if (r.status == 0 || r.err.find("lock") == std::string::npos) break;
    std::this_thread::sleep_for(2s);
  }
  return r;
}

// Purges the package from the system on destruction, whatever the test got to.
struct PurgeOnExit {
  ~PurgeOnExit() {
    if (Installed("relay-proxy")) {
      const Result r = Dpkg({"--purge", "relay-proxy"});
      EXPECT_EQ(r.status, 0) << Describe(r);
    }
  }
};

// Whether this system's dpkg is told not to install |path| (path-exclude, as slim container
// images have for manual pages and documentation).
bool DpkgExcludes(const std::string& path) {
  std::vector<std::string> configs = {"/etc/dpkg/dpkg.cfg"};
  std::error_code ec;
  for (const auto& f : std::filesystem::directory_iterator("/etc/dpkg/dpkg.cfg.d", ec)) {
    configs.push_back(f.path().string());
  }
  std::sort(configs.begin() + 1, configs.end());
  bool excluded = false;
  for (const std::string& config : configs) {
    std::istringstream lines(testsupport::ReadFile(config));
    for (std::string line; std::getline(lines, line);) {
      for (const auto& [key, value] : {std::pair{"path-exclude", true}, {"path-include", false}}) {
        const std::string prefix = std::string(key) + "=";
        if (line.rfind(prefix, 0) == 0 &&
            ::fnmatch(line.c_str() + prefix.size(), path.c_str(), 0) == 0) {
          excluded = value;
        }
      }
    }
  }
  return excluded;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(Package, InstallsAndRemovesCleanly) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "installing the package needs root; run the tests as root to include it";
  }
  if (Installed("relay-proxy") || Exists("/usr/bin/relay-proxy")) {
    GTEST_SKIP() << "relay-proxy is already installed on this system; it is left alone";
  }
  testsupport::TempDir out;
  ASSERT_FALSE(out.path().empty());
  const std::string deb = BuildPackage(out.path());
  ASSERT_FALSE(deb.empty());

  PurgeOnExit purge;
  const Result install = Dpkg({"--install", deb});
  ASSERT_EQ(install.status, 0) << Describe(install);
  EXPECT_THAT(install.err, ::testing::Not(HasSubstr("warning"))) << install.err;

  std::vector<Entry> entries = kFiles;
  entries.push_back(kSecretsDir);
  entries.push_back(kPinDir);
  for (const Entry& e : entries) {
    struct stat st {};
    ASSERT_EQ(::stat(e.path.c_str(), &st), 0) << e.path;
    EXPECT_EQ(ModeText(st.st_mode), e.mode) << e.path;
    EXPECT_EQ(st.st_uid, 0u) << e.path;
  }

  const Result usage = RunCommand({"/usr/bin/relay-proxy", "-h"});
  EXPECT_EQ(usage.status, 0);
  EXPECT_THAT(usage.err, StartsWith("Usage of /usr/bin/relay-proxy:\n"));
  if (!DpkgExcludes(kManPage)) {
    EXPECT_EQ(RunCommand({"/usr/bin/man", "-w", "relay-proxy"}).out, kManPage + "\n");
    ExpectPageDocumentsOptions(RenderManPage("relay-proxy", false), "/usr/bin/relay-proxy");
  }

  if (Exists("/usr/bin/systemd-analyze")) {
    const Result verify =
        RunCommand({"/usr/bin/systemd-analyze", "verify", "/lib/systemd/system/relay-proxy.service",
                    "/lib/systemd/system/relay-proxy.socket"});
    EXPECT_EQ(verify.status, 0) << Describe(verify);
    EXPECT_EQ(verify.out + verify.err, "") << Describe(verify);
  } else {
    std::cout << "systemd-analyze is not installed: the unit is not verified\n";
  }

  // Removing keeps only the conffile; purging takes it and the secrets' directory too.
  const Result remove = Dpkg({"--remove", "relay-proxy"});
  ASSERT_EQ(remove.status, 0) << Describe(remove);
  for (const Entry& e : kFiles) {
    EXPECT_EQ(Exists(e.path), e.path == "/etc/default/relay-proxy") << e.path;
  }
  EXPECT_EQ(
      RunCommand({"/usr/bin/dpkg-query", "--show", "--showformat=${Status}", "relay-proxy"}).out,
      "deinstall ok config-files");

  const Result purged = Dpkg({"--purge", "relay-proxy"});
  ASSERT_EQ(purged.status, 0) << Describe(purged);
  EXPECT_FALSE(Exists("/etc/default/relay-proxy"));
  EXPECT_FALSE(Exists(kSecretsDir.path));
  EXPECT_FALSE(Exists(kPinDir.path));
  EXPECT_FALSE(Installed("relay-proxy"));
}

// The values of |key| in the [Service] section of the unit file at |path|, in order.
std::vector<std::string> UnitValues(const std::string& path, const std::string& key) {
  std::vector<std::string> out;
  std::istringstream lines(testsupport::ReadFile(path));
  bool service = false;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line[0] == '[') service = line == "[Service]";
    if (service && line.rfind(key + "=", 0) == 0) out.push_back(line.substr(key.size() + 1));
  }
  return out;
}

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

void WriteFile(const std::string& path, const std::string& content, mode_t mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
}

// The service as systemd would run it: the package's files laid out under a root of their own,
// the secrets and the pinned certificate where the manual says to put them, the token copied
// into a credentials directory of the service's user, and the unit's command line and
// environment run as an unprivileged user. It serves, reloads and stops as the unit expects.
TEST(Package, UnitRunsTheProgramAsAnUnprivilegedUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "running the program as another user needs root";
  const std::string token = "package-test-token";
  testsupport::RelayProcess relay(token);
  ASSERT_NE(relay.port, 0) << relay.proc->Stdout();
  testsupport::OriginServer origin(testsupport::OriginServer::Mode::kEcho);

  testsupport::TempDir out, root, credentials;
  const std::string deb = BuildPackage(out.path());
  ASSERT_FALSE(deb.empty());
  ASSERT_EQ(RunCommand({"/usr/bin/dpkg-deb", "--extract", deb, root.path()}).status, 0);
  ::chmod(root.path().c_str(), 0755);
  const std::string unit = root.path() + "/lib/systemd/system/relay-proxy.service";
  // Paths of the installed system, under the laid-out root.
  auto rooted = [&](std::string arg) {
    for (const char* top : {"/etc/", "/usr/"}) {
      if (arg.rfind(top, 0) == 0) return root.path() + arg;
    }
    return arg;
  };

  // What the manual tells a user to do.
  WriteFile(root.path() + "/etc/relay-proxy/token", token + "\n", 0600);
  WriteFile(root.path() + kPinDir.path + "/relay.pem", relay.cert.certPem, 0644);
  const int listenPort = testsupport::FreePort();
  WriteFile(root.path() + "/etc/default/relay-proxy",
            "RELAY_PROXY_OPTS=\"-ombrixRelay 127.0.0.1 -ombrixRelayPort " +
                std::to_string(relay.port) + " -certDataFile " + kPinDir.path +
                "/relay.pem -listenPort " + std::to_string(listenPort) + " -listenStatusPort " +
                std::to_string(testsupport::FreePort()) + "\"\n",
            0644);

  // systemd's part: the credentials, owned by the service's user, and the environment file.
  const uid_t user = 65534;
  for (const std::string& load : UnitValues(unit, "LoadCredential")) {
    const size_t colon = load.find(':');
    ASSERT_NE(colon, std::string::npos) << load;
    const std::string copy = credentials.path() + "/" + load.substr(0, colon);
    WriteFile(copy, testsupport::ReadFile(rooted(load.substr(colon + 1))), 0400);
    ASSERT_EQ(::chown(copy.c_str(), user, user), 0);
  }
  ASSERT_EQ(::chown(credentials.path().c_str(), user, user), 0);
  ::chmod(credentials.path().c_str(), 0500);
  const std::vector<std::string> envFiles = UnitValues(unit, "EnvironmentFile");
  ASSERT_EQ(envFiles.size(), 1u);
  std::string opts = testsupport::ReadFile(rooted(envFiles[0]));
  const size_t at = opts.find("RELAY_PROXY_OPTS=\"");
  ASSERT_NE(at, std::string::npos) << opts;
  opts = opts.substr(at + 18, opts.find('"', at + 18) - at - 18);

  const std::vector<std::string> exec = UnitValues(unit, "ExecStart");
  ASSERT_EQ(exec.size(), 1u);
  std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=65534",  "--regid=65534",
                                   "--clear-groups",   "--no-new-privs", "--"};
  for (const std::string& word : Words(exec[0])) {
    if (word == "$RELAY_PROXY_OPTS") {
      for (const std::string& o : Words(opts)) argv.push_back(rooted(o));
      continue;
    }
    const std::string var = "${CREDENTIALS_DIRECTORY}";
    if (word.rfind(var, 0) == 0) {
      argv.push_back(credentials.path() + word.substr(var.size()));
    } else {
      argv.push_back(rooted(word));
    }
  }
  testsupport::NotifyListener notify(true);
  testsupport::Process service(
      argv, {"CREDENTIALS_DIRECTORY=" + credentials.path(), "NOTIFY_SOCKET=" + notify.address()});
  ASSERT_EQ(notify.Receive(30s), std::optional<std::string>("READY=1"))
      << service.Stdout() << service.Stderr();
  auto tunnel = testsupport::ConnectThrough(listenPort, origin.address());
  ASSERT_TRUE(tunnel);
  EXPECT_TRUE(testsupport::Echoes(*tunnel, "through the packaged service"));

  // ExecReload= sends SIGHUP: both files are read again by the service's user.
  const std::vector<std::string> reload = UnitValues(unit, "ExecReload");
  ASSERT_EQ(reload.size(), 1u);
  EXPECT_EQ(reload[0], "/bin/kill -HUP $MAINPID");
  ASSERT_EQ(::kill(service.pid(), SIGHUP), 0);
  EXPECT_TRUE(service.WaitForStdout("msg=Reloaded files=\"tokenFile certDataFile\"\n", 10s))
      << service.Stdout();

  tunnel.reset();
  ASSERT_EQ(::kill(service.pid(), SIGTERM), 0);
  EXPECT_EQ(service.Wait(30s), std::optional<int>(0)) << service.Stdout();
  EXPECT_EQ(service.Stdout().find("level=ERROR"), std::string::npos) << service.Stdout();
}

}  // namespace
