// The Debian package as scripts/package.sh builds it around the program under test: its files
// and their modes, its computed dependencies, its conffile, a man page that renders without
// warnings and documents every option; and, when the test runs as root, installing it into
// this system, checking the installed files and the unit, and removing and purging it again.
#include "support/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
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

// A fresh directory, removed with its content on destruction.
class TempDir {
 public:
  TempDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/relay-package-test-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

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
    {"/etc/default/relay-proxy", "-rw-r--r--"},
    {"/usr/share/doc/relay-proxy/copyright", "-rw-r--r--"},
    {"/usr/share/doc/relay-proxy/examples/auth.conf", "-rw-r--r--"},
};
// The secrets' directory, which only root may enter.
const Entry kSecretsDir = {"/etc/relay-proxy", "drwx------"};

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
  TempDir out;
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
    if (mode[0] != 'd' || path == "." + kSecretsDir.path) modes[path.substr(1)] = mode;
  }
  std::map<std::string, std::string> want;
  for (const Entry& e : kFiles) want[e.path] = e.mode;
  want[kSecretsDir.path] = kSecretsDir.mode;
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
  TempDir tree;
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
  TempDir out;
  ASSERT_FALSE(out.path().empty());
  const std::string deb = BuildPackage(out.path());
  ASSERT_FALSE(deb.empty());

  PurgeOnExit purge;
  const Result install = Dpkg({"--install", deb});
  ASSERT_EQ(install.status, 0) << Describe(install);
  EXPECT_THAT(install.err, ::testing::Not(HasSubstr("warning"))) << install.err;

  std::vector<Entry> entries = kFiles;
  entries.push_back(kSecretsDir);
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
    const Result verify = RunCommand(
        {"/usr/bin/systemd-analyze", "verify", "/lib/systemd/system/relay-proxy.service"});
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
  EXPECT_FALSE(Installed("relay-proxy"));
}

}  // namespace
