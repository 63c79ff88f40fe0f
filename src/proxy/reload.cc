/*
 * Reads the secret and certificate files again and passes their content to the relay client and
 * the front end. Each file is handled on its own, so a bad one keeps its old value without holding
 * back the others. The service manager is told before the first read and after the last, whether
 * or not a file failed.
 */
#include "proxy/reload.h"

#include "http2/tls_policy.h"
#include "proxy/service_state.h"
#include "proxy/startup.h"

#include <time.h>

#include <string>
#include <utility>

namespace proxy {

namespace {

// The service manager uses the monotonic time to tell this reload from earlier ones. 12 s and
// 345678901 ns give 12345678; the nanoseconds are cut, not rounded.
std::string reloadingState() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  const long long usec = static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
  return "RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec);
}

// The certificate file as start-up reads it, refused when it changed from |inForce| to
// something that holds no certificate to pin (unless nothing is checked).
std::pair<std::string, base::Error> readCertFile(const Options& o, const std::string& inForce) {
  auto [data, err] = readWholeFile(o.certDataFile);
  if (err) return {{}, err};
  // Unchanged content passes before the checks below, so whatever start-up accepted does not
  // become an error on a reload.
  if (data == inForce) return {std::move(data), base::Error()};
  // Stands before the insecure case, so a file that became empty is refused even when certificates
  // are not checked.
  if (data.empty()) return {{}, base::Error::New(o.certDataFile + ": file is empty")};
  if (o.insecure) return {std::move(data), base::Error()};
  const http2::PinnedCert pin = http2::ParsePinnedCert(data);
  switch (pin.status) {
    case http2::PinnedCert::Status::kNoPem:
      return {{}, base::Error::New(o.certDataFile + ": no PEM block")};
    case http2::PinnedCert::Status::kBadCert:
      return {{}, base::Error::Wrap(o.certDataFile + ": " + pin.err.Text(), pin.err)};
    case http2::PinnedCert::Status::kOk:
      break;
  }
  return {std::move(data), base::Error()};
}

}  // namespace

void reloadFiles(const Options& o, http2::Client* relay, Frontend& frontend,
                 std::string& certInForce, const base::Logger& logger) {
  notifyServiceManager(reloadingState(), logger);
  std::string taken;
  auto took = [&](const char* option) {
    if (!taken.empty()) taken += ' ';
    taken += option;
  };
  auto failed = [&](const char* option, const base::Error& err) {
    logger.Error("Error reloading file", {base::Str("option", option), base::Err("err", err)});
  };
  if (!o.tokenFile.empty()) {
    if (auto [token, err] = readFirstLine(o.tokenFile); err) {
      failed("tokenFile", err);
    } else {
      // Without a relay client there is nothing to update, yet the file still counts as taken.
      if (relay != nullptr) relay->SetAuthToken(std::move(token));
      took("tokenFile");
    }
  }
  if (!o.authFile.empty()) {
    if (auto [auth, err] = readFirstLine(o.authFile); err) {
      failed("authFile", err);
    } else {
      frontend.auth = std::move(auth);
      took("authFile");
    }
  }
  if (!o.certDataFile.empty()) {
    if (auto [cert, err] = readCertFile(o, certInForce); err) {
      failed("certDataFile", err);
    } else {
      // Copied before the move below empties |cert|; the next reload compares against this value.
      certInForce = cert;
      if (relay != nullptr) relay->SetCertData(std::move(cert));
      took("certDataFile");
    }
  }
  logger.Info("Reloaded", {base::Str("files", taken)});
  notifyServiceManager("READY=1", logger);
}

}  // namespace proxy
