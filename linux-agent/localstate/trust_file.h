#pragma once

// trust.pem in the configuration directory: certificates the user trusts
// for reports beside the system's roots, such as the private CA of a
// self-hosted report server. A file of the user's own is the one way to
// say so that reaches an agent under the user service manager, where the
// variables of a login shell (SSL_CERT_FILE) never arrive.

#include <sys/stat.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/result.h"
#include "base/sys.h"

namespace tormel::localstate {

struct trustedCertificates {
  std::string path;
  std::size_t count = 0;
  std::string pem;  // as parsePEMCertificates gives it
};

// What the file holds now: nothing when there is none, its certificates,
// or why it cannot be used, which every report attempt then fails with.
using trustReading = Result<std::optional<trustedCertificates>>;

// Reads the file at path. It must be the user's own and not writable by
// group or others ("PATH is not owned by this user", "PATH is writable by
// other users"), a regular file of at most 1 MiB ("read PATH: not a
// regular file", "read PATH: file too large (over 1 MiB)"), and hold
// certificates only ("PATH: no certificate in it", "PATH: line 3: ...").
// A symbolic link in its place counts as the file it leads to; one that
// leads nowhere fails as the file it names being missing.
trustReading readTrustFile(const std::string& path);

// The line status, preview and the page show: "" when there is no file,
// "Also trusting: PATH (N certificates)" ("(1 certificate)" for one), or
// "Also trusting: " and the reason for a file that cannot be used, which
// names the file. No line break.
std::string trustLine(const trustReading& reading);

// readTrustFile, read again only when the file is no longer the one read
// before: by its device, inode, size, owner, mode and modification and
// change times, and the same of a symbolic link in its place. Any thread
// may call it; a reading lives as long as someone holds it.
class trustWatch {
 public:
  explicit trustWatch(std::string path) : path_(std::move(path)) {}
  trustWatch(const trustWatch&) = delete;
  trustWatch& operator=(const trustWatch&) = delete;

  std::shared_ptr<const trustReading> current();

 private:
  const std::string path_;
  std::mutex mutex_;  // guards the two below
  std::optional<std::pair<sys::fileVersion, sys::fileVersion>>
      readAt_;  // the name's and the file's
  std::shared_ptr<const trustReading> reading_;
};

}  // namespace tormel::localstate
