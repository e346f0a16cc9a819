#include "localstate/trust_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/sys.h"
#include "localstate/files.h"
#include "localstate/ownership.h"
#include "localstate/pem_certificates.h"

namespace tormel::localstate {

namespace {

// A missing file, or a configuration directory that is no directory, means
// no file of trusted certificates.
bool isAbsent(int err) {
  return err == ENOENT || err == ENOTDIR;
}

}  // namespace

trustReading readTrustFile(const std::string& path) {
  if (auto link = sys::linkStatus(path); !link) {
    if (isAbsent(link.error().code)) {
      return std::optional<trustedCertificates>();
    }
    return link.takeError();
  }
  TORMEL_TRY(checkOwnedByUser(path));
  TORMEL_TRY_ASSIGN(const std::string text, readWholeFile(path));
  Result<pemCertificates> parsed = parsePEMCertificates(text);
  if (!parsed) {
    return makeError(path + ": " + parsed.error().text);
  }
  return std::optional<trustedCertificates>(
      trustedCertificates{path, parsed->count, std::move(parsed->pem)});
}

std::string trustLine(const trustReading& reading) {
  if (!reading) {
    return "Also trusting: " + reading.error().text;
  }
  if (!*reading) {
    return {};
  }
  const trustedCertificates& trusted = **reading;
  return fmt::format("Also trusting: {} ({} {})", trusted.path, trusted.count,
                     trusted.count == 1 ? "certificate" : "certificates");
}

std::shared_ptr<const trustReading> trustWatch::current() {
  // Taken before the file is read: a change while it is read shows as a
  // new stamp at the next call, which reads it again.
  std::pair now{sys::versionOf(sys::linkStatus(path_)), sys::versionOf(sys::pathStatus(path_))};
  std::lock_guard lock(mutex_);
  if (!reading_ || readAt_ != now) {
    reading_ = std::make_shared<const trustReading>(readTrustFile(path_));
    readAt_ = now;
  }
  return reading_;
}

}  // namespace tormel::localstate
